import { Profiler } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppShell } from "../src/components/AppShell";
import {
  advance,
  contract,
  deferred,
  failing,
  install_fake_shell,
  settings,
  settle,
  status,
  week,
  type FakeShell,
} from "./fake_shell";

function paired_shell(extra: Record<string, unknown> = {}) {
  return install_fake_shell({
    is_paired: true,
    status: status({ tracking: false, contract_id: "" }),
    list_contracts: [contract()],
    get_settings: settings(),
    recent_screenshots: [],
    week_totals: week(),
    sign_out: null,
    has_screen_permission: true,
    has_input_permission: true,
    request_screen_permission: true,
    request_input_permission: true,
    "plugin:clipboard-manager|read_text": "",
    ...extra,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("boot sequence", () => {
  it("shows Loading… until the first answer", async () => {
    paired_shell({ is_paired: () => new Promise(() => {}) });
    render(<AppShell />);
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sign out" })).not.toBeInTheDocument();
  });

  it("shows the pairing screen when not paired", async () => {
    paired_shell({ is_paired: false });
    render(<AppShell />);
    await settle();
    expect(screen.getByText("Pair this device")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Refresh" })).not.toBeInTheDocument();
  });

  it("shows the contracts when paired and not tracking", async () => {
    paired_shell();
    render(<AppShell />);
    await settle();
    expect(screen.getByText("What are you working on?")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sign out" })).toBeInTheDocument();
  });

  it("shows the running session with its contract", async () => {
    paired_shell({
      status: status({ tracking: true, contract_id: "c2", seconds_elapsed: 75 }),
      list_contracts: [contract(), contract({ id: "c2", title: "Logo refresh" })],
    });
    render(<AppShell />);
    await settle();
    expect(screen.getByText("Logo refresh")).toBeInTheDocument();
    expect(screen.getByText("00:01:15")).toBeInTheDocument();
  });

  it.each([
    ["whose contract is not listed", [contract({ id: "other" })]],
    ["when the list fails", failing("list contracts failed (500 Internal Server Error)")],
  ])("shows a running session %s without a contract", async (_name, list) => {
    paired_shell({ status: status({ tracking: true, contract_id: "c9" }), list_contracts: list });
    render(<AppShell />);
    await settle();
    expect(screen.getByText("Stop tracking")).toBeInTheDocument();
    expect(screen.queryByText("Personal")).not.toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("shows a failure in the error banner on the pairing screen", async () => {
    paired_shell({ status: failing("broken state") });
    render(<AppShell />);
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("broken state");
    expect(screen.getByText("Pair this device")).toBeInTheDocument();
  });

  it("asks for missing permissions once at start, screen first", async () => {
    const shell = paired_shell({ has_screen_permission: false, has_input_permission: failing("x") });
    render(<AppShell />);
    await settle();
    const asked = shell.invoke.mock.calls.map(([cmd]) => cmd).filter((cmd) => String(cmd).includes("permission"));
    expect(asked).toEqual(["has_screen_permission", "request_screen_permission", "has_input_permission"]);
  });
});

describe("Refresh and Sign out", () => {
  it("clears the error, boots again, reloads the list and stays busy 400 ms longer", async () => {
    const shell = paired_shell({ list_contracts: failing("list contracts failed (502 Bad Gateway)") });
    render(<AppShell />);
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("list contracts failed (502 Bad Gateway)");
    shell.set("list_contracts", [contract()]);

    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    await settle();
    const busy = screen.getByRole("button", { name: "Refreshing…" });
    expect(busy).toBeDisabled();
    expect(busy).toHaveAttribute("aria-busy", "true");
    expect(shell.calls("is_paired")).toHaveLength(2);
    expect(shell.calls("list_contracts")).toHaveLength(2);
    expect(screen.getByText("Landing page build")).toBeInTheDocument();

    await advance(399);
    expect(screen.getByRole("button", { name: "Refreshing…" })).toBeInTheDocument();
    await advance(1);
    expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled();
  });

  it("moves to the screen the boot sequence finds", async () => {
    const shell = paired_shell();
    render(<AppShell />);
    await settle();
    shell.set("status", status({ tracking: true, contract_id: "c1" }));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(screen.getByText("Stop tracking")).toBeInTheDocument();
  });

  it("signs out to the pairing screen, and stays when sign-out fails", async () => {
    const shell = paired_shell({ sign_out: failing("permission denied") });
    render(<AppShell />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(screen.getByText("What are you working on?")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    shell.set("sign_out", null);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(screen.getByText("Pair this device")).toBeInTheDocument();
  });
});

describe("a boot sequence the user has overtaken", () => {
  // On the tracking screen, Refresh runs a boot sequence whose `list_contracts` answers late;
  // the user moves on before it does.
  async function refresh_with_a_late_list(extra: Record<string, unknown> = {}) {
    const shell = paired_shell({
      status: status({ tracking: true, contract_id: "c1" }),
      stop_tracking: null,
      keep_idle_time: null,
      discard_idle_time: null,
      ...extra,
    });
    render(<AppShell />);
    await settle();
    expect(screen.getByText("Stop tracking")).toBeInTheDocument();
    const late = deferred<unknown>();
    let first = true;
    shell.set("list_contracts", () => {
      if (!first) return [contract()];
      first = false;
      return late.promise;
    });
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(screen.getByRole("button", { name: "Refreshing…" })).toBeInTheDocument();
    return { shell, late };
  }

  const stop_tracking = async (shell: FakeShell) => {
    shell.set("status", status({ tracking: false, contract_id: "c1" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop tracking" }));
    await settle();
  };
  const sign_out = async () => {
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
  };
  // The session stops for idleness (the flag stays set until the next start); the user answers.
  const answer_idle_dialog = (button: string) => async (shell: FakeShell) => {
    shell.set("status", status({ tracking: true, contract_id: "c1", idle_stopped: true, idle_pending_secs: 700 }));
    await advance(1_000);
    fireEvent.click(screen.getByRole("button", { name: button }));
    shell.set("status", status({ tracking: false, contract_id: "c1", idle_stopped: true, idle_pending_secs: 700 }));
    await settle();
  };

  it.each([
    ["Stop tracking", stop_tracking, "What are you working on?"],
    ["Sign out", sign_out, "Pair this device"],
    ["Keep this time", answer_idle_dialog("Keep this time"), "What are you working on?"],
    ["Discard", answer_idle_dialog("Discard"), "What are you working on?"],
  ])("stays on the screen that %s chose", async (_name, act_on, chosen) => {
    const { shell, late } = await refresh_with_a_late_list();
    await act_on(shell);
    expect(screen.getByText(chosen)).toBeInTheDocument();

    late.resolve([contract({ title: "Late answer" })]);
    await advance(1_000);
    expect(screen.getByText(chosen)).toBeInTheDocument();
    expect(screen.queryByText("Stop tracking")).not.toBeInTheDocument();
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(screen.queryByText("Late answer")).not.toBeInTheDocument();
  });

  it("stays on the tracking screen when tracking starts while Refresh waits for the status", async () => {
    const shell = paired_shell({ start_tracking: null });
    render(<AppShell />);
    await settle();
    const late = deferred<unknown>();
    shell.set("status", () => late.promise);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    shell.set("status", status({ tracking: true, contract_id: "c1" }));
    fireEvent.click(screen.getByRole("button", { name: "Start tracking" }));
    await settle();
    expect(screen.getByText("Stop tracking")).toBeInTheDocument();

    late.resolve(status({ tracking: false, contract_id: "" }));
    await advance(1_000);
    expect(screen.getByText("Stop tracking")).toBeInTheDocument();
  });
});

describe("sign-in banner", () => {
  const expiry = (days: number) => new Date(Date.now() + days * 86_400_000).toISOString();

  it("polls status every 30 s on the working screens and keeps the banner after Sign out", async () => {
    const shell = paired_shell();
    render(<AppShell />);
    await settle();
    expect(screen.queryByText(/sign-in expires/)).not.toBeInTheDocument();
    const polls = shell.calls("status").length;

    shell.set("status", status({ tracking: false, pairing_expires_at: expiry(3) }));
    await advance(29_999);
    expect(shell.calls("status")).toHaveLength(polls);
    await advance(1);
    expect(shell.calls("status")).toHaveLength(polls + 1);
    expect(
      screen.getByText("This device’s sign-in expires in 3 days. Sign out and pair again to avoid interrupted tracking."),
    ).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(screen.getByText("Pair this device")).toBeInTheDocument();
    expect(screen.getByText(/sign-in expires in 3 days/)).toBeInTheDocument();
    await advance(60_000);
    expect(shell.calls("status")).toHaveLength(polls + 1);
  });

  it("renders nothing for a poll that brings the banner values already shown", async () => {
    const shell = paired_shell({ status: status({ tracking: true, contract_id: "c1", seconds_elapsed: 5 }) });
    const commits = vi.fn();
    render(
      <Profiler id="app" onRender={commits}>
        <AppShell />
      </Profiler>,
    );
    await settle();
    expect(screen.getByText("this session")).toBeInTheDocument();
    // The tracking screen's own status tick draws only the clock while nothing else changes.
    const status_calls = () => shell.calls("status").length;
    const before = { polls: status_calls(), commits: commits.mock.calls.length };
    await advance(30_000);
    expect(status_calls()).toBeGreaterThan(before.polls);
    expect(commits.mock.calls.length).toBe(before.commits);

    shell.set("status", status({ tracking: true, contract_id: "c1", seconds_elapsed: 5, pairing_expires_at: expiry(3) }));
    await advance(30_000);
    expect(commits.mock.calls.length).toBeGreaterThan(before.commits);
    expect(screen.getByText(/sign-in expires in 3 days/)).toBeInTheDocument();
  });

  // The text counts days from now, so an unchanged reply can call for a different banner.
  it.each([
    ["crosses the 14-day line", 14, null, "in 14 days"],
    ["crosses a day line", 1, "in 2 days", "tomorrow"],
  ])("follows the clock when an unchanged reply %s", async (_name, days, before, after) => {
    vi.setSystemTime(new Date(2024, 5, 3, 12, 0, 0));
    // 50 s beyond the line: still beyond it at the next poll, across it at the one after.
    paired_shell({ status: status({ tracking: false, pairing_expires_at: expiry(days + 50 / 86_400) }) });
    render(<AppShell />);
    await settle();
    const shown = () => screen.queryByText(/sign-in expires/)?.textContent ?? null;
    const notice = (when: string | null) =>
      when && `This device’s sign-in expires ${when}. Sign out and pair again to avoid interrupted tracking.`;
    expect(shown()).toBe(notice(before));
    await advance(30_000);
    expect(shown()).toBe(notice(before));
    await advance(30_000);
    expect(shown()).toBe(notice(after));
  });

  it("shows the signed-out banner, and Sign in again clears it", async () => {
    const shell = paired_shell({
      status: status({ tracking: false, pairing_expired: true, pairing_expires_at: expiry(2) }),
    });
    render(<AppShell />);
    await settle();
    const banner = screen.getByText("You’re signed out.").closest(".banner")!;
    expect(banner).toHaveTextContent(
      "You’re signed out. This device’s sign-in expired or was removed from your account. Your tracked time is saved — sign in again and it syncs automatically.",
    );
    expect(screen.queryByText(/sign-in expires/)).not.toBeInTheDocument();

    fireEvent.click(within(banner as HTMLElement).getByRole("button", { name: "Sign in again" }));
    await settle();
    expect(shell.calls("sign_out")).toHaveLength(1);
    expect(screen.getByText("Pair this device")).toBeInTheDocument();
    expect(screen.queryByText("You’re signed out.")).not.toBeInTheDocument();
  });
});

describe("current-contract events", () => {
  it("updates the tracked contract's payment method and unsubscribes when it goes", async () => {
    const shell = paired_shell({
      status: status({ tracking: true, contract_id: "c1" }),
      list_contracts: [contract({ card_on_file: true })],
    });
    const view = render(<AppShell />);
    await settle();
    expect(screen.queryByText("The buyer removed their payment method.")).not.toBeInTheDocument();

    await shell.emit({ type: "event", action: "hourly_card_changed", ids: { contract_id: "c2" }, data: { card_on_file: false } });
    expect(screen.queryByText("The buyer removed their payment method.")).not.toBeInTheDocument();

    await shell.emit({ type: "event", action: "hourly_card_changed", ids: { contract_id: "c1" }, data: { card_on_file: false } });
    expect(screen.getByText("The buyer removed their payment method.")).toBeInTheDocument();

    await shell.emit({ type: "event", action: "hourly_card_changed", ids: { contract_id: "c1" }, data: { card_on_file: true } });
    expect(screen.queryByText("The buyer removed their payment method.")).not.toBeInTheDocument();

    view.unmount();
    expect(shell.listener_count()).toBe(0);
    await act(async () => {});
  });
});

describe("idle dialog over the window", () => {
  // The keyboard is driven with real timers: Testing Library's async wrapper waits on a timer
  // that fake timers would never fire.
  beforeEach(() => {
    vi.useRealTimers();
  });

  it("holds everything outside the dialog, and Tab never leaves it", async () => {
    paired_shell({
      status: status({ tracking: true, contract_id: "c1", idle_stopped: true, idle_pending_secs: 700, pairing_expired: true }),
    });
    render(<AppShell />);
    await settle();
    const dialog = screen.getByRole("alertdialog", { name: "You were away — keep this time?" });
    const behind = ["Refresh", "Sign out", "Sign in again", "Stop tracking"].map((name) =>
      screen.getByRole("button", { name }),
    );
    for (const button of behind) expect(button.closest("[inert]")).not.toBeNull();
    expect(dialog.closest("[inert]")).toBeNull();

    // Focus starts on the dialog, then is left on the page's body by a click on the backdrop or
    // the text; from each place Tab and Shift+Tab go round the dialog's buttons only.
    const user = userEvent.setup();
    const starts: [string, () => Promise<void>][] = [
      ["the dialog", async () => {}],
      ["the backdrop", () => user.click(dialog.parentElement!)],
      ["the text", () => user.click(within(dialog).getByText(/with no keyboard or mouse activity/))],
    ];
    for (const [where, leave] of starts) {
      for (const shift of [false, true]) {
        await leave();
        for (let press = 0; press < 4; press++) {
          await user.tab({ shift });
          expect(dialog, `${shift ? "Shift+Tab" : "Tab"} from ${where}`).toContainElement(
            document.activeElement as HTMLElement,
          );
        }
      }
    }
  });

  // A session that stopped for idleness, its dialog shown; Discard stops it.
  const show_idle_dialog = async () => {
    const shell = paired_shell({
      status: status({ tracking: true, contract_id: "c1", idle_stopped: true, idle_pending_secs: 700 }),
      discard_idle_time: null,
      stop_tracking: null,
    });
    render(<AppShell />);
    await settle();
    return shell;
  };

  const first_contract = () => screen.getAllByRole("radio")[0];
  const refresh = () => screen.getByRole("button", { name: "Refresh" });

  // The dialog's buttons go with it; the contracts come in later.
  it.each([
    ["goes to the first contract once it is drawn", () => {}, first_contract],
    ["stays on a control taken meanwhile", () => refresh().focus(), refresh],
  ])("after the dialog, focus %s", async (_name, meanwhile, focused) => {
    const shell = await show_idle_dialog();
    const list = deferred();
    shell.set("list_contracts", () => list.promise);
    shell.set("status", status({ tracking: false, contract_id: "" }));
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await settle();
    expect(screen.getByText("Loading contracts…")).toBeInTheDocument();
    act(meanwhile);
    list.resolve([contract(), contract({ id: "c2", title: "Logo refresh" })]);
    await settle();
    expect(screen.getByText("What are you working on?")).toBeInTheDocument();
    expect(document.activeElement).toBe(focused());
  });

  it("lets the window go once the dialog has been answered", async () => {
    const shell = await show_idle_dialog();
    shell.set("status", status({ tracking: false, contract_id: "" }));
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await settle();
    expect(screen.getByText("What are you working on?")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sign out" }).closest("[inert]")).toBeNull();
  });
});
