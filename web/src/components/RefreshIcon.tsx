/** A circular arrow; it turns while `spinning`. */
export function RefreshIcon({ spinning = false, size = 14 }: { spinning?: boolean; size?: number }) {
  return (
    <svg
      className={spinning ? "refresh-icon spin" : "refresh-icon"}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
    >
      <path
        d="M13.5 8a5.5 5.5 0 1 1-1.6-3.9"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.6"
        strokeLinecap="round"
      />
      <path d="M14 1.5v4h-4z" fill="currentColor" />
    </svg>
  );
}
