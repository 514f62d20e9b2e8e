import type { ContractSummary, Status } from "../bridge";

export const DEFAULT_IDLE_TIMEOUT_SECS = 600;

/** The tracker never stops a session for idleness sooner than this, whatever the setting. */
export const MIN_IDLE_LIMIT_SECS = 60;

/** The idle run after which the tracker stops: the setting, but at least a minute. */
export function idle_timeout_from_setting(idle_timeout_secs: number | undefined): number {
  return typeof idle_timeout_secs === "number" && Number.isFinite(idle_timeout_secs)
    ? Math.max(idle_timeout_secs, MIN_IDLE_LIMIT_SECS)
    : DEFAULT_IDLE_TIMEOUT_SECS;
}

/** Idle and remaining seconds when the idle warning is due, else null. */
export function idle_warning(
  idle: number,
  idle_timeout: number,
  dialog_shown: boolean,
): { idle: number; left: number } | null {
  if (dialog_shown || !(idle > 0) || idle < Math.min(60, idle_timeout / 4)) return null;
  return { idle, left: Math.max(0, idle_timeout - idle) };
}

export type SyncNote = { kind: "muted" | "warn"; text: string } | null;

export function sync_note(status: Status | null, contract: ContractSummary | null): SyncNote {
  const error = status?.last_sync_error ?? "";
  if (error === "" || status?.pairing_expired === true) return null;
  if (error.startsWith("Waiting to sync")) {
    if (contract && contract.card_on_file !== true) return null;
    return { kind: "muted", text: error };
  }
  return { kind: "warn", text: error };
}

/**
 * Whether `next` draws the same tracking screen as `shown` but for the session clock: every
 * field other than `seconds_elapsed` is the same. Fields this page does not know count too.
 */
export function same_but_clock(shown: Status, next: Status): boolean {
  const a = shown as unknown as Record<string, unknown>;
  const b = next as unknown as Record<string, unknown>;
  const keys = Object.keys(b);
  if (keys.length !== Object.keys(a).length) return false;
  return keys.every((key) => key === "seconds_elapsed" || (key in a && Object.is(a[key], b[key])));
}
