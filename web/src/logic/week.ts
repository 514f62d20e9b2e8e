import type { RealtimeEvent, WeekTotals } from "../bridge";
import { event_data, event_number, event_text } from "./events";
import { counts_as_logged, format_duration, local_today } from "./format";

/** Totals after a `time_logged` event for this contract; the same object when nothing changes. */
export function apply_time_logged(totals: WeekTotals, event: RealtimeEvent, today: string = local_today()): WeekTotals {
  const data = event_data(event);
  const delta =
    event_number(data.minutes) *
    (counts_as_logged(event_text(data.status)) - counts_as_logged(event_text(data.prev_status)));
  if (delta === 0) return totals;
  const worked_on = event_text(data.worked_on).slice(0, 10);
  return {
    week_minutes: Math.max(0, totals.week_minutes + delta),
    today_minutes: worked_on === today ? Math.max(0, totals.today_minutes + delta) : totals.today_minutes,
    cap_hours: totals.cap_hours,
    remaining_minutes: totals.remaining_minutes < 0 ? -1 : Math.max(0, totals.remaining_minutes - delta),
  };
}

/** Totals after an `hourly_hours_decided` event for this contract; the same object when nothing changes. */
export function apply_hours_decided(totals: WeekTotals, event: RealtimeEvent): WeekTotals {
  const data = event_data(event);
  if (data.status !== "approved") return totals;
  const extra = event_number(data.extra_hours);
  if (extra <= 0 || totals.cap_hours <= 0) return totals;
  const cap_hours = totals.cap_hours + extra;
  return {
    ...totals,
    cap_hours,
    remaining_minutes: Math.max(0, cap_hours * 60 - totals.week_minutes),
  };
}

export interface WeekFigures {
  has_cap: boolean;
  bar_pct: number;
  warn: boolean;
  banner: string | null;
}

export function week_figures(totals: WeekTotals): WeekFigures {
  const cap = totals.cap_hours * 60;
  if (!(cap > 0)) return { has_cap: false, bar_pct: 0, warn: false, banner: null };
  const bar_pct = Math.max(0, Math.min(100, (totals.week_minutes / cap) * 100));
  const left = totals.remaining_minutes >= 0 ? totals.remaining_minutes : Math.max(0, cap - totals.week_minutes);
  if (left <= 0) {
    return {
      has_cap: true,
      bar_pct,
      warn: false,
      banner:
        "Weekly cap reached — more time this week can’t be logged or billed. Ask the buyer for extra hours on the contract page.",
    };
  }
  if (totals.week_minutes >= 0.8 * cap) {
    return {
      has_cap: true,
      bar_pct,
      warn: true,
      banner: `Approaching the weekly cap — ${format_duration(left)} left. Need more? Request extra hours from the buyer on the contract page.`,
    };
  }
  return { has_cap: true, bar_pct, warn: false, banner: null };
}
