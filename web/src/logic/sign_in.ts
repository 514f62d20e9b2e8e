import { parse_date_time } from "./format";

const DAY_MS = 86_400_000;

/** Whole days until the expiry, rounded up; null when the text is no date-time. */
export function days_until(expires_at: string, now: number = Date.now()): number | null {
  const millis = parse_date_time(expires_at);
  if (millis === null) return null;
  return Math.ceil((millis - now) / DAY_MS);
}

/** The amber expiry text, or null when no banner is due (no date, or more than 14 days away). */
export function expiry_notice(expires_at: string, now: number = Date.now()): string | null {
  const days = days_until(expires_at, now);
  if (days === null || days > 14) return null;
  const when = days <= 0 ? "today" : days === 1 ? "tomorrow" : `in ${days} days`;
  return `This device’s sign-in expires ${when}. Sign out and pair again to avoid interrupted tracking.`;
}
