import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ContractSummary } from "../src/bridge";
import { TrackingScreen } from "../src/components/TrackingScreen";
import { format_time_of_day, local_today } from "../src/logic/format";
import { advance, contract, deferred, failing, install_fake_shell, settings, settle, status, week } from "./fake_shell";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

function tracking_shell(extra: Record<string, unknown> = {}) {
  return install_fake_shell({
    status: status(),
    recent_screenshots: [],
    get_settings: settings(),
    week_totals: week(),
    stop_tracking: null,
    keep_idle_time: null,
    discard_idle_time: null,
    delete_pending: null,
    ...extra,
  });
}

async function show(current: ContractSummary | null = contract(), refreshKey = 0) {
  const onStopped = vi.fn();
  const view = render(<TrackingScreen contract={current} onStopped={onStopped} refreshKey={refreshKey} />);
  await settle();
  return { onStopped, view };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 5, 3, 12, 0, 0));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("one-second poll", () => {
  it("reads status and screenshots at once and then every second", async () => {
    const shell = tracking_shell({ status: status({ seconds_elapsed: 3725, current_activity_pct: 42, queued: 3 }) });
    await show();
    expect(shell.calls("status")).toHaveLength(1);
    expect(shell.calls("recent_screenshots")).toHaveLength(1);
    expect(screen.getByText("01:02:05")).toBeInTheDocument();
    expect(screen.getByText("42%")).toBeInTheDocument();
    expect(screen.getByRole("progressbar", { name: "Activity" })).toHaveAttribute("aria-valuenow", "42");
    expect(screen.getByText("Queued").previousSibling).toHaveTextContent("3");
    expect(screen.getByText("Last shot").previousSibling).toHaveTextContent("—");
    expect(screen.getByText("Synced").previousSibling).toHaveTextContent("—");

    shell.set("status", status({ seconds_elapsed: 3726, last_synced_at: new Date().toISOString() }));
    await advance(1_000);
    expect(shell.calls("status")).toHaveLength(2);
    expect(screen.getByText("01:02:06")).toBeInTheDocument();
    expect(screen.getByText("Synced").previousSibling).toHaveTextContent("just now");
  });

  it("moves only the clock while nothing else changes, yet ages the sync time", async () => {
    const synced = new Date().toISOString();
    const shell = tracking_shell({ status: status({ seconds_elapsed: 10, queued: 1, last_synced_at: synced }) });
    await show();
    expect(screen.getByText("Synced").previousSibling).toHaveTextContent("just now");

    for (let seconds = 11; seconds <= 70; seconds++) {
      shell.set("status", status({ seconds_elapsed: seconds, queued: 1, last_synced_at: synced }));
      await advance(1_000);
    }
    expect(screen.getByRole("timer", { name: "Time tracked this session" })).toHaveTextContent("00:01:10");
    expect(screen.getByText("Synced").previousSibling).toHaveTextContent(format_time_of_day(synced));

    shell.set("status", status({ seconds_elapsed: 71, queued: 2, last_synced_at: synced }));
    await advance(1_000);
    expect(screen.getByText("Queued").previousSibling).toHaveTextContent("2");
    expect(screen.getByRole("timer", { name: "Time tracked this session" })).toHaveTextContent("00:01:11");
  });

  it("puts a new clock text in each second instead of editing the old one", async () => {
    // WebKitGTK keeps redrawing for a while after a text node's data is edited in place.
    const shell = tracking_shell({ status: status({ seconds_elapsed: 59 }) });
    await show();
    const clock = screen.getByRole("timer", { name: "Time tracked this session" });
    const before = clock.firstChild;
    expect(before?.textContent).toBe("00:00:59");

    shell.set("status", status({ seconds_elapsed: 60 }));
    await advance(1_000);
    expect(clock).toHaveTextContent("00:01:00");
    expect(clock.childNodes).toHaveLength(1);
    expect(clock.firstChild).not.toBe(before);
    expect(before?.textContent).toBe("00:00:59");
  });

  it("draws a status reply in the task that delivered it, without waiting for another", async () => {
    // Left to React's scheduler, the render would come in a later task: one more wake of the
    // web process every second.
    // The queue changes too, so the whole screen is drawn, not the clock alone.
    const shell = tracking_shell({ status: status({ seconds_elapsed: 59, queued: 1 }) });
    await show();
    const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const previous = actEnvironment.IS_REACT_ACT_ENVIRONMENT;
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      shell.set("status", status({ seconds_elapsed: 60, queued: 2 }));
      vi.advanceTimersByTime(1_000); // the tick starts; no later timer runs from here on
      for (let i = 0; i < 10; i++) await Promise.resolve();
      expect(shell.calls("status")).toHaveLength(2);
      expect(screen.getByText("Queued").previousSibling).toHaveTextContent("2");
      expect(screen.getByRole("timer", { name: "Time tracked this session" })).toHaveTextContent("00:01:00");
    } finally {
      actEnvironment.IS_REACT_ACT_ENVIRONMENT = previous;
    }
  });

  it("shows the reply's seconds when the whole screen is drawn after the clock alone moved", async () => {
    // A block's end can take seconds off the session.
    const shell = tracking_shell({ status: status({ seconds_elapsed: 100 }) });
    await show();
    const clock = screen.getByRole("timer", { name: "Time tracked this session" });
    for (const seconds of [101, 102]) {
      shell.set("status", status({ seconds_elapsed: seconds }));
      await advance(1_000);
    }
    expect(clock).toHaveTextContent("00:01:42");

    shell.set("status", status({ seconds_elapsed: 100, queued: 1 }));
    await advance(1_000);
    expect(screen.getByText("Queued").previousSibling).toHaveTextContent("1");
    expect(clock).toHaveTextContent("00:01:40");
  });

  it.each([
    ["in one message", true],
    ["one call per message", false],
  ])("asks for no screenshots when status fails, %s", async (_name, together) => {
    const shell = tracking_shell({ status: status({ seconds_elapsed: 10 }) });
    if (!together) delete window.__TALLYFERN__?.invokeAll;
    await show();
    expect(shell.calls("recent_screenshots")).toHaveLength(1);

    shell.set("status", failing("database is locked"));
    shell.set("recent_screenshots", [{ client_id: "u1", started_at: "", activity_pct: 80, data_url: PNG }]);
    await advance(1_000);
    expect(shell.calls("status")).toHaveLength(2);
    expect(shell.calls("recent_screenshots")).toHaveLength(1);
    expect(screen.getByRole("timer", { name: "Time tracked this session" })).toHaveTextContent("00:00:10");
    expect(screen.queryByText("Recent screenshots")).not.toBeInTheDocument();
  });

  it("shows zeros before the first reply and survives failing calls", async () => {
    const shell = tracking_shell({ status: failing("x") });
    await show();
    expect(screen.getByText("00:00:00")).toBeInTheDocument();
    expect(screen.getByText("0%")).toBeInTheDocument();
    shell.set("status", status({ seconds_elapsed: 5 }));
    await advance(1_000);
    expect(screen.getByText("00:00:05")).toBeInTheDocument();
  });

  it("stops polling when the screen goes", async () => {
    const shell = tracking_shell();
    const { view } = await show();
    view.unmount();
    await advance(5_000);
    expect(shell.calls("status")).toHaveLength(1);
  });
});

describe("screenshot toast", () => {
  it("stays quiet for the first shot seen and shows each newer one for 2.5 s", async () => {
    const shell = tracking_shell({ status: status({ last_screenshot_at: "2024-06-03T09:00:00Z" }) });
    await show();
    expect(screen.queryByText("📸 Screenshot captured")).not.toBeInTheDocument();

    shell.set("status", status({ last_screenshot_at: "2024-06-03T09:10:00Z" }));
    await advance(1_000);
    expect(screen.getByText("📸 Screenshot captured")).toBeInTheDocument();

    await advance(1_000);
    shell.set("status", status({ last_screenshot_at: "2024-06-03T09:20:00Z" }));
    await advance(1_000);
    await advance(2_000);
    expect(screen.getByText("📸 Screenshot captured")).toBeInTheDocument();
    await advance(500);
    expect(screen.queryByText("📸 Screenshot captured")).not.toBeInTheDocument();
  });
});

describe("idle warning", () => {
  it.each([
    [600, 59, null],
    [600, 60, "No activity for 1:00 — tracking auto-stops in 9:00 if you stay idle. Idle time isn’t counted."],
    [120, 30, "No activity for 0:30 — tracking auto-stops in 1:30 if you stay idle. Idle time isn’t counted."],
    // Below 60 s the tracker still waits 60 s, so the count runs to 60 s.
    [0, 15, "No activity for 0:15 — tracking auto-stops in 0:45 if you stay idle. Idle time isn’t counted."],
    [30, 50, "No activity for 0:50 — tracking auto-stops in 0:10 if you stay idle. Idle time isn’t counted."],
  ])("with a timeout of %s s after %s idle seconds", async (timeout, idle, text) => {
    tracking_shell({
      get_settings: settings({ idle_timeout_secs: timeout }),
      status: status({ idle_seconds: idle }),
    });
    await show();
    if (text) expect(screen.getByText(text)).toBeInTheDocument();
    else expect(screen.queryByText(/No activity for/)).not.toBeInTheDocument();
  });
});

describe("idle dialog", () => {
  it("stops the poll, keeps the time and goes back to the contracts", async () => {
    const shell = tracking_shell({ status: status({ idle_stopped: true, idle_pending_secs: 700, idle_seconds: 700 }) });
    const { onStopped } = await show();
    const dialog = screen.getByRole("alertdialog", { name: "You were away — keep this time?" });
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(dialog).toHaveTextContent(
      "Tracking stopped after 11:40 with no keyboard or mouse activity. Were you still working (reading, a call, a video)? Keep it as manual time, or discard it.",
    );
    expect(screen.getByRole("button", { name: "Keep this time" })).toHaveFocus();
    expect(screen.queryByText(/No activity for/)).not.toBeInTheDocument();

    await advance(5_000);
    expect(shell.calls("status")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Keep this time" }));
    await settle();
    expect(shell.calls("keep_idle_time")).toHaveLength(1);
    expect(shell.calls("discard_idle_time")).toHaveLength(0);
    expect(shell.calls("stop_tracking")).toHaveLength(1);
    expect(onStopped).toHaveBeenCalledTimes(1);
  });

  it("discards on Escape and still stops when discarding fails", async () => {
    const shell = tracking_shell({
      status: status({ idle_stopped: true, idle_pending_secs: 0 }),
      get_settings: settings({ idle_timeout_secs: 300 }),
      discard_idle_time: failing("x"),
    });
    const { onStopped } = await show();
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Tracking stopped after 5:00 with");
    fireEvent.keyDown(screen.getByRole("button", { name: "Discard" }), { key: "Escape" });
    await settle();
    expect(shell.calls("discard_idle_time")).toHaveLength(1);
    expect(shell.calls("stop_tracking")).toHaveLength(1);
    expect(onStopped).toHaveBeenCalled();
  });

  it("names the limit the tracker stopped at when the stop gave no idle seconds", async () => {
    tracking_shell({
      status: status({ idle_stopped: true, idle_pending_secs: 0 }),
      get_settings: settings({ idle_timeout_secs: 30 }),
    });
    await show();
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Tracking stopped after 1:00 with");
  });

  // A click on the dialog's text or backdrop leaves focus on the page's body, outside the dialog.
  it.each([
    ["a button of the dialog", () => screen.getByRole("button", { name: "Discard" })],
    ["the page's body", () => document.body],
  ])("discards once for one Escape pressed with focus on %s", async (_name, place) => {
    const shell = tracking_shell({ status: status({ idle_stopped: true, idle_pending_secs: 90 }) });
    await show();
    const target = place();
    (document.activeElement as HTMLElement).blur();
    target.focus();
    expect(document.activeElement).toBe(target);
    fireEvent.keyDown(target, { key: "Escape" });
    await settle();
    expect(shell.calls("discard_idle_time")).toHaveLength(1);
    expect(shell.calls("keep_idle_time")).toHaveLength(0);
  });

  it("offers only Discard on a tracked-only contract", async () => {
    tracking_shell({ status: status({ idle_stopped: true, idle_pending_secs: 90 }) });
    await show(contract({ is_manual_track: false }));
    expect(screen.getByRole("alertdialog", { name: "You were away" })).toHaveTextContent(
      "This engagement bills tracked time only, so idle time can’t be kept — it has no screenshot or activity behind it. Ask the buyer to allow manual time entry on the contract page if you need it.",
    );
    expect(screen.queryByRole("button", { name: "Keep this time" })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Discard" })).toHaveFocus();
  });

  it("keeps keyboard focus inside the dialog", async () => {
    tracking_shell({ status: status({ idle_stopped: true, idle_pending_secs: 90 }) });
    await show();
    const keep = screen.getByRole("button", { name: "Keep this time" });
    const discard = screen.getByRole("button", { name: "Discard" });
    fireEvent.keyDown(keep, { key: "Tab" });
    expect(discard).toHaveFocus();
    fireEvent.keyDown(discard, { key: "Tab", shiftKey: true });
    expect(keep).toHaveFocus();
  });
});

describe("stop, shots and notes", () => {
  it("stays when stopping fails", async () => {
    tracking_shell({ stop_tracking: failing("x") });
    const { onStopped } = await show();
    fireEvent.click(screen.getByRole("button", { name: "Stop tracking" }));
    await settle();
    expect(onStopped).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Stop tracking" })).toBeInTheDocument();
  });

  it("lists recent screenshots and deletes one at once", async () => {
    const shell = tracking_shell({
      recent_screenshots: [
        { client_id: "u1", started_at: "", activity_pct: 80, data_url: PNG },
        { client_id: "u2", started_at: "", activity_pct: 5, data_url: PNG },
      ],
    });
    await show();
    expect(screen.getByText("Recent screenshots")).toBeInTheDocument();
    expect(screen.getByText("80%").closest(".shot")).toHaveAttribute("title", "80% active");
    const deletes = screen.getAllByRole("button", { name: "Delete this screenshot (voids its time)" });
    expect(deletes).toHaveLength(2);
    fireEvent.click(deletes[0]);
    await settle();
    expect(shell.calls("delete_pending")).toEqual([{ clientId: "u1" }]);
    expect(screen.queryByText("80%")).not.toBeInTheDocument();
    expect(screen.getByText("5%")).toBeInTheDocument();
  });

  // One gesture deletes one screenshot. The tile goes as soon as the delete is answered, so the
  // second click of a double click lands on the next one; a slower answer leaves it in place.
  it.each([
    ["a double click whose second click lands on the next tile", false, 2],
    ["a second press while the delete is on its way", true, 1],
  ])("deletes once on %s", async (_name, slow, secondDetail) => {
    const answer = deferred<null>();
    const shell = tracking_shell({
      recent_screenshots: [
        { client_id: "u1", started_at: "", activity_pct: 80, data_url: PNG },
        { client_id: "u2", started_at: "", activity_pct: 5, data_url: PNG },
      ],
      delete_pending: slow ? () => answer.promise : null,
    });
    await show();
    const first_delete = () => screen.getAllByRole("button", { name: "Delete this screenshot (voids its time)" })[0];
    fireEvent.click(first_delete(), { detail: 1 });
    await settle();
    fireEvent.click(first_delete(), { detail: secondDetail });
    answer.resolve(null);
    await settle();
    expect(shell.calls("delete_pending")).toEqual([{ clientId: "u1" }]);
    expect(screen.queryByText("80%")).not.toBeInTheDocument();
    expect(screen.getByText("5%")).toBeInTheDocument();
  });

  it("warns about a removed payment method with the queued blocks", async () => {
    tracking_shell({ status: status({ queued: 1, last_sync_error: "Waiting to sync — no card" }) });
    await show(contract({ card_on_file: false }));
    const banner = screen.getByText("The buyer removed their payment method.").closest(".banner");
    expect(banner).toHaveTextContent(
      "The buyer removed their payment method. Time from here can’t be billed until they add one — consider stopping and picking this back up once they do. 1 block queued — they’ll upload on their own once billing is authorized.",
    );
    expect(screen.queryByText("Waiting to sync — no card")).not.toBeInTheDocument();
  });

  it.each([
    ["Waiting to sync — contract paused", "small muted centered"],
    ["upload: 500 Internal Server Error", "banner warn small"],
  ])("shows the sync note %j", async (text, className) => {
    tracking_shell({ status: status({ last_sync_error: text }) });
    await show();
    expect(screen.getByText(text)).toHaveClass(...className.split(" "));
  });
});

describe("weekly card", () => {
  const logged = (contract_id: string, data: Record<string, unknown>) => ({
    type: "event",
    action: "time_logged",
    ids: { contract_id },
    data,
  });

  it("loads the totals and applies logged time and extra hours for this contract", async () => {
    const shell = tracking_shell({ week_totals: week({ week_minutes: 420, today_minutes: 60, cap_hours: 10 }) });
    await show();
    expect(shell.calls("week_totals")).toEqual([{ contractId: "c1" }]);
    expect(screen.getByText("7h 0m")).toBeInTheDocument();
    expect(screen.getByText("/ 10h cap")).toBeInTheDocument();
    expect(screen.getByText("1h 0m")).toBeInTheDocument();
    expect(screen.queryByText(/Approaching the weekly cap/)).not.toBeInTheDocument();

    await shell.emit(logged("c1", { minutes: 60, status: "submitted", worked_on: local_today() }));
    expect(screen.getByText("8h 0m")).toBeInTheDocument();
    expect(screen.getByText("2h 0m")).toBeInTheDocument();
    expect(
      screen.getByText(
        "Approaching the weekly cap — 2h 0m left. Need more? Request extra hours from the buyer on the contract page.",
      ),
    ).toBeInTheDocument();
    expect(document.querySelector(".timesheet .fill")).toHaveClass("warn");

    await shell.emit(logged("c2", { minutes: 600, status: "submitted", worked_on: local_today() }));
    expect(screen.getByText("8h 0m")).toBeInTheDocument();

    await shell.emit({
      type: "event",
      action: "hourly_hours_decided",
      ids: { contract_id: "c1" },
      data: { status: "approved", extra_hours: 5 },
    });
    expect(screen.getByText("/ 15h cap")).toBeInTheDocument();
    expect(screen.queryByText(/Approaching the weekly cap/)).not.toBeInTheDocument();
  });

  it("reloads on reconnection, on Refresh and when the contract changes, following only the new one", async () => {
    const shell = tracking_shell({ week_totals: week({ week_minutes: 30 }) });
    const { view, onStopped } = await show(contract({ id: "c1" }));
    await shell.emit({ type: "event", action: "__reconnected" });
    expect(shell.calls("week_totals")).toHaveLength(2);

    view.rerender(<TrackingScreen contract={contract({ id: "c1" })} onStopped={onStopped} refreshKey={1} />);
    await settle();
    expect(shell.calls("week_totals")).toHaveLength(3);

    view.rerender(<TrackingScreen contract={contract({ id: "c2" })} onStopped={onStopped} refreshKey={1} />);
    await settle();
    expect(shell.calls("week_totals")[3]).toEqual({ contractId: "c2" });
    expect(shell.listener_count()).toBe(1);

    view.rerender(
      <TrackingScreen contract={contract({ id: "c2", current_week_id: "w2" })} onStopped={onStopped} refreshKey={1} />,
    );
    await settle();
    expect(shell.calls("week_totals")).toHaveLength(5);
  });

  it("loads nothing without a contract", async () => {
    const shell = tracking_shell();
    await show(null);
    await shell.emit({ type: "event", action: "__reconnected" });
    expect(shell.calls("week_totals")).toHaveLength(0);
    expect(screen.queryByText("This week")).not.toBeInTheDocument();
  });
});
