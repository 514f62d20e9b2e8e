export function StatTile({ value, label }: { value: string | number; label: string }) {
  return (
    <div className="tile">
      <div className="tile-value">{value}</div>
      <div className="small muted">{label}</div>
    </div>
  );
}
