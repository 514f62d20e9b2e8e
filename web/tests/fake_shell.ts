import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { ContractSummary, Settings, Status, WeekTotals } from "../src/bridge";

type Reply = unknown | ((args: Record<string, unknown>) => unknown);

/** A reply that fails with the given command error text, as the shell rejects. */
export function failing(text: string) {
  return () => Promise.reject(text);
}

/** A reply that stays open until the test settles it. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/**
 * Installs a stand-in for the shell's injected bridge. Replies are looked up by command name;
 * an unknown name fails as the shell would.
 */
export function install_fake_shell(replies: Record<string, Reply> = {}) {
  const table: Record<string, Reply> = { ...replies };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const invoke = vi.fn(async (cmd: string, args: object) => {
    if (!(cmd in table)) throw `Command ${cmd} not found`;
    const reply = table[cmd];
    return typeof reply === "function" ? await (reply as (a: object) => unknown)(args) : reply;
  });
  // Calls that travel together reach the same table, each counted as a call of its own. As in
  // the shell, they run in order, each only once the one before it succeeded; the rest are
  // answered with an error without running.
  const invokeAll = vi.fn(async (calls: [string, object][]) => {
    const answers: ({ value: unknown } | { error: unknown })[] = [];
    for (const [cmd, args] of calls) {
      if (answers.some((answer) => "error" in answer)) {
        answers.push({ error: `Command ${cmd} not run: an earlier call failed` });
        continue;
      }
      answers.push(
        await invoke(cmd, args).then(
          (value) => ({ value }),
          (error: unknown) => ({ error }),
        ),
      );
    }
    return answers;
  });
  window.__TALLYFERN__ = {
    invoke,
    invokeAll,
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  return {
    invoke,
    invokeAll,
    set(cmd: string, reply: Reply) {
      table[cmd] = reply;
    },
    calls(cmd: string): Record<string, unknown>[] {
      return invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args as Record<string, unknown>);
    },
    listener_count(event = "rt-event") {
      return listeners.get(event)?.size ?? 0;
    },
    async emit(payload: unknown, event = "rt-event") {
      await act(async () => {
        for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
      });
    },
  };
}

export type FakeShell = ReturnType<typeof install_fake_shell>;

/** Lets pending replies and the renders they cause run (fake timers stay where they are). */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/** Moves fake time on and lets everything due run, replies included. */
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function contract(overrides: Partial<ContractSummary> = {}): ContractSummary {
  return {
    id: "c1",
    title: "Landing page build",
    rate_cents: 4500,
    currency: "USD",
    status: "active",
    agency_id: "",
    agency_name: "",
    weekly_hour_cap: 0,
    card_on_file: true,
    is_manual_track: true,
    current_week_id: "w1",
    ...overrides,
  };
}

export function status(overrides: Partial<Status> = {}): Status {
  return {
    tracking: true,
    contract_id: "c1",
    seconds_elapsed: 0,
    current_activity_pct: 0,
    last_screenshot_at: "",
    queued: 0,
    last_sync_error: "",
    last_synced_at: "",
    idle_seconds: 0,
    idle_stopped: false,
    idle_pending_secs: 0,
    pairing_expired: false,
    pairing_expires_at: "",
    ...overrides,
  };
}

export function settings(overrides: Partial<Settings> = {}): Settings {
  return {
    api_base: "https://api.tallyfern.com",
    interval_secs: 600,
    screenshot_max_width: 1280,
    capture_screenshots: true,
    blur_screenshots: false,
    skip_idle: true,
    idle_timeout_secs: 600,
    ...overrides,
  };
}

export function week(overrides: Partial<WeekTotals> = {}): WeekTotals {
  return { week_minutes: 0, today_minutes: 0, cap_hours: 0, remaining_minutes: -1, ...overrides };
}
