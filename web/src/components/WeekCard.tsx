import { memo } from "react";
import type { WeekTotals } from "../bridge";
import { format_duration } from "../logic/format";
import { week_figures } from "../logic/week";
import { ProgressBar } from "./ProgressBar";

// Redrawn only when the totals change, not on every status tick of the screen around it.
export const WeekCard = memo(function WeekCard({ totals }: { totals: WeekTotals }) {
  const figures = week_figures(totals);
  return (
    <div className="timesheet">
      <div className="ts-row">
        <span>This week</span>
        <span className="ts-value">
          {format_duration(totals.week_minutes)}
          {figures.has_cap && <span className="small muted">{" / " + totals.cap_hours + "h cap"}</span>}
        </span>
      </div>
      {figures.has_cap && (
        <ProgressBar label="This week against the cap" percent={figures.bar_pct} warn={figures.warn} />
      )}
      <div className="ts-row">
        <span>Today</span>
        <span className="ts-value">{format_duration(totals.today_minutes)}</span>
      </div>
      {figures.banner !== null && <div className="banner warn small">{figures.banner}</div>}
    </div>
  );
});
