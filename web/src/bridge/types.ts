// Records as the native side writes them in its replies and events.

export interface ContractSummary {
  id: string;
  title: string;
  rate_cents: number;
  currency: string;
  status?: string;
  agency_id?: string;
  agency_name: string;
  weekly_hour_cap: number;
  card_on_file: boolean;
  is_manual_track: boolean;
  current_week_id: string;
}

export interface Status {
  tracking: boolean;
  contract_id: string;
  seconds_elapsed: number;
  current_activity_pct: number;
  last_screenshot_at: string;
  queued: number;
  last_sync_error: string;
  last_synced_at: string;
  idle_seconds: number;
  idle_stopped: boolean;
  idle_pending_secs: number;
  pairing_expired: boolean;
  pairing_expires_at: string;
}

export interface RecentScreenshot {
  client_id: string;
  started_at?: string;
  activity_pct: number;
  data_url: string;
}

/** The reply of `add_manual_time`: the minutes queued, which the command keeps to 1 … 1440. */
export interface ManualTimeAdded {
  minutes: number;
}

export interface WeekTotals {
  week_minutes: number;
  today_minutes: number;
  cap_hours: number;
  /** Negative when the service gave no remaining figure. */
  remaining_minutes: number;
}

export interface Settings {
  api_base: string;
  interval_secs: number;
  screenshot_max_width: number;
  capture_screenshots: boolean;
  blur_screenshots: boolean;
  skip_idle: boolean;
  idle_timeout_secs: number;
}

/** A pushed service event; it comes from outside, so every key is checked before use. */
export interface RealtimeEvent {
  type?: unknown;
  action?: unknown;
  ids?: unknown;
  data?: unknown;
  [key: string]: unknown;
}
