// Display formats shared by the working screens.

const RFC3339 = /^(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

/**
 * Milliseconds since the epoch for an RFC 3339 date-time, or null for anything else. The
 * fraction is cut to milliseconds because not every engine reads nine digits.
 */
export function parse_date_time(text: string | null | undefined): number | null {
  if (typeof text !== "string") return null;
  const parts = RFC3339.exec(text.trim());
  if (!parts) return null;
  const fraction = parts[2] ? parts[2].slice(0, 4) : "";
  const millis = Date.parse(`${parts[1].replace(/[t ]/, "T")}${fraction}${parts[3].toUpperCase()}`);
  return Number.isNaN(millis) ? null : millis;
}

function whole(value: number): number {
  return Number.isFinite(value) ? value : 0;
}

function pad2(value: number): string {
  return String(value).padStart(2, "0");
}

// Building a locale formatter costs far more than using one, and the tracking screen formats
// times on every one-second tick (money on every redraw of a contract), so each is built once.
const money_formats = new Map<string, Intl.NumberFormat>();
let time_of_day_format: Intl.DateTimeFormat | undefined;

function money_format(code: string): Intl.NumberFormat {
  let format = money_formats.get(code);
  if (!format) {
    format = new Intl.NumberFormat(undefined, { style: "currency", currency: code });
    money_formats.set(code, format);
  }
  return format;
}

export function format_money(cents: number | null | undefined, currency: string | null | undefined): string {
  const amount = whole(Number(cents ?? 0)) / 100;
  const code = currency || "USD";
  try {
    return money_format(code).format(amount);
  } catch {
    // A code the locale data does not know must still show the amount rather than break the row.
    return `${amount.toFixed(2)} ${code}`;
  }
}

export function format_duration(minutes: number): string {
  const total = Math.max(0, Math.round(whole(minutes)));
  const hours = Math.floor(total / 60);
  const rest = total % 60;
  return hours >= 1 ? `${hours}h ${rest}m` : `${rest}m`;
}

export function format_clock(seconds: number): string {
  const total = Math.max(0, Math.trunc(whole(seconds)));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return `${pad2(hours)}:${pad2(minutes)}:${pad2(total % 60)}`;
}

export function format_idle(seconds: number): string {
  const total = Math.max(0, Math.trunc(whole(seconds)));
  return `${Math.floor(total / 60)}:${pad2(total % 60)}`;
}

export function format_time_of_day(text: string): string {
  const millis = parse_date_time(text);
  if (millis === null) return "—";
  time_of_day_format ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  return time_of_day_format.format(millis);
}

export function format_synced(text: string, now: number = Date.now()): string {
  const millis = parse_date_time(text);
  if (millis === null) return "—";
  // A time ahead of this clock (clock drift between machines) also counts as just now.
  if (now - millis < 60_000) return "just now";
  return format_time_of_day(text);
}

const LOGGED_STATUSES = new Set(["submitted", "approved", "billed"]);

export function counts_as_logged(status: string): 0 | 1 {
  return LOGGED_STATUSES.has(status) ? 1 : 0;
}

export function local_today(now: Date = new Date()): string {
  return `${String(now.getFullYear()).padStart(4, "0")}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}
