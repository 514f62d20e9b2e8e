/** The product's mark: a rounded green square with a folded lower-right corner and a white leaf. */
export function BrandMark({ size = 20 }: { size?: number }) {
  return (
    <svg className="brandmark" width={size} height={size} viewBox="0 0 20 20" aria-hidden="true" focusable="false">
      <path d="M5 0h10a5 5 0 0 1 5 5v8l-7 7H5a5 5 0 0 1-5-5V5a5 5 0 0 1 5-5z" fill="#2bae8c" />
      <path d="M20 13h-4a3 3 0 0 0-3 3v4z" fill="#1b7a62" />
      <path
        d="M6 14c0-5 3-8.5 8-9-0.3 4.6-3.3 7.8-8 9zm0 0l4.5-5"
        fill="#fff"
        stroke="#fff"
        strokeWidth="1"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
