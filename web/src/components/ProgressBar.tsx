/** A labelled bar filled to `percent` (0–100); amber when `warn`. */
export function ProgressBar({ label, percent, warn = false }: { label: string; percent: number; warn?: boolean }) {
  return (
    <div
      className="bar"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(percent)}
    >
      <div className={warn ? "fill warn" : "fill"} style={{ width: `${percent}%` }} />
    </div>
  );
}
