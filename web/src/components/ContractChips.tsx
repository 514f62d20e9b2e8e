import type { ReactNode } from "react";

/** The agency chip ("🏢 " and the name), or "Personal" when the time bills to no agency. */
export function OwnerChip({ agencyName }: { agencyName: string }) {
  if (agencyName) {
    return (
      <span className="chip agency" title="Agency engagement — this time bills to the agency">
        {"🏢 " + agencyName}
      </span>
    );
  }
  return <span className="chip">Personal</span>;
}

export function Chip({ children, title, warn = false }: { children: ReactNode; title?: string; warn?: boolean }) {
  return (
    <span className={warn ? "chip warn" : "chip"} title={title}>
      {children}
    </span>
  );
}
