import { describe, expect, it } from "vitest";
import { apply_contract_flag_event, event_contract_id } from "../src/logic/events";
import { check_manual_time } from "../src/logic/manual_time";
import {
  detect_platform,
  looks_like_device_token,
  web_origin_from_api_base,
} from "../src/logic/pairing";
import { days_until, expiry_notice } from "../src/logic/sign_in";
import { idle_timeout_from_setting, idle_warning, same_but_clock, sync_note } from "../src/logic/tracking";
import { apply_hours_decided, apply_time_logged, week_figures } from "../src/logic/week";
import { contract, status, week } from "./fake_shell";

describe("looks_like_device_token", () => {
  it.each([
    ["tfp_abc123.def_GHI-9", true],
    ["  tfd_X.y \n", true],
    ["tfp_abc.def and more", true],
    ["tfx_abc.def", false],
    ["TFP_abc.def", false],
    ["tfp_abc", false],
    ["tfp_.def", false],
    ["tfp_abc.", false],
    ["tfp_ab-c.def", false],
    ["hello tfp_abc.def", false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(looks_like_device_token(text)).toBe(expected);
  });
});

describe("detect_platform", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["Mozilla/5.0 (X11; FreeBSD amd64)", "linux"],
    ["Mozilla/5.0 (Darwin) Something", "windows"],
    ["SomeAgent/1.0", "other"],
  ])("%j → %s", (agent, platform) => {
    expect(detect_platform(agent)).toBe(platform);
  });
});

describe("web_origin_from_api_base", () => {
  it.each([
    ["https://api.tallyfern.com", "https://tallyfern.com"],
    ["https://api.staging.tallyfern.com/v2", "https://staging.tallyfern.com"],
    ["http://localhost:8080", "http://localhost:8080"],
    ["https://api.example.test:443", "https://example.test"],
    ["http://api.example.test:9000/", "http://example.test:9000"],
    ["https://myapi.example.test", "https://myapi.example.test"],
    ["not a url", null],
    ["", null],
  ])("%j → %j", (base, origin) => {
    expect(web_origin_from_api_base(base)).toBe(origin);
  });
});

describe("days_until and the expiry notice", () => {
  const now = Date.UTC(2024, 5, 1, 12, 0, 0);
  const iso = (offset_ms: number) => new Date(now + offset_ms).toISOString().replace(".000Z", "+00:00");
  const HOUR = 3_600_000;
  const DAY = 24 * HOUR;

  it.each([
    ["25 hours away", iso(25 * HOUR), 2, "in 2 days"],
    ["1 hour away", iso(HOUR), 1, "tomorrow"],
    ["in the past", iso(-3 * DAY), -3, "today"],
    ["now", iso(0), 0, "today"],
    ["exactly 14 days away", iso(14 * DAY), 14, "in 14 days"],
  ])("%s", (_name, at, days, when) => {
    expect(days_until(at, now)).toBe(days);
    expect(expiry_notice(at, now)).toBe(
      `This device’s sign-in expires ${when}. Sign out and pair again to avoid interrupted tracking.`,
    );
  });

  it.each([
    ["14 days and a second away", iso(14 * DAY + 1000)],
    ["empty", ""],
    ["not a date-time", "soon"],
  ])("%s shows no banner", (_name, at) => {
    expect(expiry_notice(at, now)).toBeNull();
  });

  it("gives no days for a text that is no date-time", () => {
    expect(days_until("", now)).toBeNull();
  });
});

describe("contract flag events", () => {
  const base = contract({ card_on_file: false, is_manual_track: false });
  const ev = (action: string, data: unknown, id: unknown = "c1") => ({ type: "event", action, ids: { contract_id: id }, data });

  it.each([
    ["card added", ev("hourly_card_changed", { card_on_file: true }), { card_on_file: true }],
    ["card as text", ev("hourly_card_changed", { card_on_file: "true" }), { card_on_file: false }],
    ["manual allowed", ev("hourly_manual_track_changed", { is_manual_track: true }), { is_manual_track: true }],
    ["manual approved", ev("hourly_manual_track_decided", { status: "approved" }), { is_manual_track: true }],
    ["manual declined", ev("hourly_manual_track_decided", { status: "declined" }), {}],
    ["other contract", ev("hourly_card_changed", { card_on_file: true }, "c2"), {}],
    ["numeric id", ev("hourly_card_changed", { card_on_file: true }, 1), {}],
    ["other action", ev("time_logged", { minutes: 5 }), {}],
  ])("%s", (_name, event, change) => {
    expect(apply_contract_flag_event(base, event)).toEqual({ ...base, ...change });
  });

  it("reads no contract from a missing or odd ids", () => {
    expect(event_contract_id({ type: "event" })).toBe("");
    expect(event_contract_id({ ids: "c1" })).toBe("");
  });
});

describe("weekly totals", () => {
  const logged = (data: Record<string, unknown>) => ({ type: "event", action: "time_logged", ids: { contract_id: "c1" }, data });
  const today = "2024-06-01";

  it.each([
    ["submitted → approved", { minutes: 30, prev_status: "submitted", status: "approved", worked_on: today }, week({ week_minutes: 100, today_minutes: 10, remaining_minutes: 50 })],
    ["absent → submitted", { minutes: 30, status: "submitted", worked_on: today }, week({ week_minutes: 130, today_minutes: 40, remaining_minutes: 20 })],
    ["approved → rejected", { minutes: 200, prev_status: "approved", status: "rejected", worked_on: today }, week({ week_minutes: 0, today_minutes: 0, remaining_minutes: 250 })],
    ["another local day", { minutes: "15", status: "billed", worked_on: "2024-05-30T00:00:00Z" }, week({ week_minutes: 115, today_minutes: 10, remaining_minutes: 35 })],
    ["minutes not a number", { minutes: "lots", status: "billed", worked_on: today }, week({ week_minutes: 100, today_minutes: 10, remaining_minutes: 50 })],
  ])("time_logged %s", (_name, data, expected) => {
    const totals = week({ week_minutes: 100, today_minutes: 10, remaining_minutes: 50 });
    expect(apply_time_logged(totals, logged(data), today)).toEqual(expected);
  });

  it("keeps an unknown remaining figure unknown", () => {
    const totals = week({ week_minutes: 10, remaining_minutes: -1, cap_hours: 5 });
    const next = apply_time_logged(totals, logged({ minutes: 30, status: "submitted", worked_on: today }), today);
    expect(next).toEqual({ week_minutes: 40, today_minutes: 30, cap_hours: 5, remaining_minutes: -1 });
  });

  const decided = (data: Record<string, unknown>) => ({ type: "event", action: "hourly_hours_decided", ids: { contract_id: "c1" }, data });

  it.each([
    ["approved with text hours", { status: "approved", extra_hours: "2" }, week({ cap_hours: 10, week_minutes: 540 }), week({ cap_hours: 12, week_minutes: 540, remaining_minutes: 180 })],
    ["no cap", { status: "approved", extra_hours: 2 }, week({ cap_hours: 0, week_minutes: 540 }), week({ cap_hours: 0, week_minutes: 540 })],
    ["declined", { status: "declined", extra_hours: 2 }, week({ cap_hours: 10 }), week({ cap_hours: 10 })],
    ["no extra", { status: "approved" }, week({ cap_hours: 10 }), week({ cap_hours: 10 })],
  ])("hourly_hours_decided %s", (_name, data, totals, expected) => {
    expect(apply_hours_decided(totals, decided(data))).toEqual(expected);
  });

  const approaching =
    "Approaching the weekly cap — 2h 0m left. Need more? Request extra hours from the buyer on the contract page.";
  const reached =
    "Weekly cap reached — more time this week can’t be logged or billed. Ask the buyer for extra hours on the contract page.";

  it.each([
    ["80 % of the cap", week({ cap_hours: 10, week_minutes: 480 }), { has_cap: true, bar_pct: 80, warn: true, banner: approaching }],
    ["cap used up", week({ cap_hours: 10, week_minutes: 600 }), { has_cap: true, bar_pct: 100, warn: false, banner: reached }],
    ["nothing remaining", week({ cap_hours: 10, week_minutes: 300, remaining_minutes: 0 }), { has_cap: true, bar_pct: 50, warn: false, banner: reached }],
    ["well under", week({ cap_hours: 10, week_minutes: 60 }), { has_cap: true, bar_pct: 10, warn: false, banner: null }],
    ["over the cap", week({ cap_hours: 1, week_minutes: 90 }), { has_cap: true, bar_pct: 100, warn: false, banner: reached }],
    ["no cap", week({ cap_hours: 0, week_minutes: 480 }), { has_cap: false, bar_pct: 0, warn: false, banner: null }],
  ])("week card with %s", (_name, totals, figures) => {
    expect(week_figures(totals)).toEqual(figures);
  });
});

describe("manual time checks, in order", () => {
  const ok = contract();
  it.each([
    ["no selection wins over everything", undefined, "", "", "Pick a contract first."],
    ["no card", contract({ card_on_file: false, is_manual_track: false }), "x", "", "The buyer hasn't added a payment method yet, so these hours couldn't be billed. Use “Remind the buyer” above."],
    ["tracked only", contract({ is_manual_track: false }), "x", "", "This engagement bills tracked time only. Ask the buyer to allow manual time entry on the contract page."],
    ["empty minutes", ok, "", "call", "Enter minutes (1 or more)."],
    ["0.4 minutes", ok, "0.4", "call", "Enter minutes (1 or more)."],
    ["not a number", ok, "abc", "call", "Enter minutes (1 or more)."],
    ["a blank reason", ok, "30", "   ", "A reason is required for manual time."],
  ])("%s", (_name, selected, minutes, reason, note) => {
    expect(check_manual_time(selected, minutes, reason)).toEqual({ ok: false, note });
  });

  it("rounds halves up and trims the reason", () => {
    expect(check_manual_time(ok, "0.5", "  client call ")).toEqual({ ok: true, contract_id: "c1", minutes: 1, reason: "client call" });
  });

  it("sets no upper limit", () => {
    expect(check_manual_time(ok, "100000", "x")).toMatchObject({ ok: true, minutes: 100000 });
  });
});

describe("idle warning", () => {
  it.each([
    [600, 59, null],
    [600, 60, { idle: 60, left: 540 }],
    [120, 29, null],
    [120, 30, { idle: 30, left: 90 }],
    [120, 150, { idle: 150, left: 0 }],
    [idle_timeout_from_setting(0), 15, { idle: 15, left: 45 }],
    [idle_timeout_from_setting(30), 50, { idle: 50, left: 10 }],
  ])("timeout %s, idle %s", (timeout, idle, expected) => {
    expect(idle_warning(idle, timeout, false)).toEqual(expected);
  });

  // The tracker stops at the setting but never before 60 s; the count runs to the same limit.
  it.each([
    [0, 60],
    [30, 60],
    [59, 60],
    [60, 60],
    [61, 61],
    [600, 600],
    [undefined, 600],
  ])("a setting of %s s counts to %s s", (setting, limit) => {
    expect(idle_timeout_from_setting(setting)).toBe(limit);
  });

  it("hides while the dialog is shown", () => {
    expect(idle_warning(300, 600, true)).toBeNull();
  });
});

describe("sync note", () => {
  const waiting = "Waiting to sync — buyer has no card";
  it.each([
    ["no error", status(), contract(), null],
    ["signed out", status({ last_sync_error: "boom", pairing_expired: true }), contract(), null],
    ["waiting without a card", status({ last_sync_error: waiting }), contract({ card_on_file: false }), null],
    ["waiting with a card", status({ last_sync_error: waiting }), contract(), { kind: "muted", text: waiting }],
    ["waiting, no contract", status({ last_sync_error: waiting }), null, { kind: "muted", text: waiting }],
    ["other failure", status({ last_sync_error: "upload: 500 Internal Server Error" }), contract({ card_on_file: false }), { kind: "warn", text: "upload: 500 Internal Server Error" }],
  ])("%s", (_name, s, c, expected) => {
    expect(sync_note(s, c)).toEqual(expected);
  });
});

describe("a status that only moves the clock", () => {
  const shown = status({ seconds_elapsed: 59, queued: 2, last_synced_at: "2024-06-03T09:00:00Z" });
  it.each([
    ["the clock alone", { seconds_elapsed: 60 }, true],
    ["nothing at all", {}, true],
    ["the activity", { seconds_elapsed: 60, current_activity_pct: 40 }, false],
    ["the idle seconds", { idle_seconds: 1 }, false],
    ["the queue", { queued: 3 }, false],
    ["the sync time", { last_synced_at: "2024-06-03T09:00:20Z" }, false],
    ["the idle stop", { idle_stopped: true }, false],
    ["a field this page does not know", { seconds_elapsed: 60, paused: true }, false],
  ])("%s", (_name, change, expected) => {
    expect(same_but_clock(shown, { ...shown, ...change })).toBe(expected);
  });

  it("counts a field that went missing as a change", () => {
    const { last_sync_error: _dropped, ...rest } = shown;
    expect(same_but_clock(shown, rest as typeof shown)).toBe(false);
  });
});
