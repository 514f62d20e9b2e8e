import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { ContractSummary } from "../src/bridge";
import { ContractPicker } from "../src/components/ContractPicker";
import { contract, deferred, failing, install_fake_shell, settings, settle } from "./fake_shell";

function picker_shell(list: ContractSummary[] | unknown, extra: Record<string, unknown> = {}) {
  return install_fake_shell({ list_contracts: list, get_settings: settings(), set_settings: null, ...extra });
}

async function show(props: Partial<Parameters<typeof ContractPicker>[0]> = {}) {
  const onStart = vi.fn();
  const setError = vi.fn();
  const view = render(<ContractPicker onStart={onStart} setError={setError} refreshKey={0} {...props} />);
  await settle();
  return { onStart, setError, view };
}

function row(title: string): HTMLElement {
  return screen.getByText(title).closest("label") as HTMLElement;
}

describe("contract list", () => {
  it("shows Loading contracts… until the list arrives", async () => {
    picker_shell(() => new Promise(() => {}));
    await show();
    expect(screen.getByText("Loading contracts…")).toBeInTheDocument();
  });

  it("explains an empty list", async () => {
    picker_shell([]);
    await show();
    expect(screen.getByRole("heading", { name: "No active hourly contracts" })).toBeInTheDocument();
  });

  it("draws the rate line and chips of each row", async () => {
    picker_shell([
      contract({ id: "a", title: "Agency work", agency_name: "Blue Team", weekly_hour_cap: 20, rate_cents: 5000 }),
      contract({ id: "b", title: "Own work", card_on_file: false, is_manual_track: false }),
    ]);
    await show();
    const agency = row("Agency work");
    expect(within(agency).getByText(/\/hr · 20h\/wk cap$/)).toHaveTextContent(
      new Intl.NumberFormat(undefined, { style: "currency", currency: "USD" }).format(50) + "/hr · 20h/wk cap",
    );
    expect(within(agency).getByText("🏢 Blue Team")).toHaveAttribute(
      "title",
      "Agency engagement — this time bills to the agency",
    );
    expect(within(agency).queryByText("No card on file")).not.toBeInTheDocument();
    expect(within(agency).queryByText("Tracked only")).not.toBeInTheDocument();

    const own = row("Own work");
    expect(within(own).getByText(/\/hr$/).textContent).not.toContain("cap");
    expect(within(own).getByText("Personal")).toBeInTheDocument();
    expect(within(own).getByText("No card on file")).toHaveAttribute(
      "title",
      "The buyer hasn't added a payment method yet — tracked time can't bill until they do",
    );
    expect(within(own).getByText("Tracked only")).toHaveAttribute(
      "title",
      "This engagement bills tracked time only — hours can't be typed in by hand",
    );
  });

  it("selects the first entry, keeps the selection on reload, and moves on when it is dropped", async () => {
    const shell = picker_shell([contract({ id: "a", title: "A" }), contract({ id: "b", title: "B" })]);
    const { view } = await show();
    expect(screen.getByRole("radio", { name: /A/ })).toBeChecked();
    await userEvent.click(row("B"));
    expect(screen.getByRole("radio", { name: /B/ })).toBeChecked();
    expect(row("B")).toHaveClass("row", "on");

    shell.set("list_contracts", [contract({ id: "c", title: "C" }), contract({ id: "b", title: "B" })]);
    view.rerender(<ContractPicker onStart={vi.fn()} setError={vi.fn()} refreshKey={1} />);
    await settle();
    expect(screen.getByRole("radio", { name: /B/ })).toBeChecked();

    shell.set("list_contracts", [contract({ id: "c", title: "C" })]);
    await shell.emit({ type: "event", action: "__reconnected" });
    await settle();
    expect(screen.getByRole("radio", { name: /C/ })).toBeChecked();

    shell.set("list_contracts", []);
    view.rerender(<ContractPicker onStart={vi.fn()} setError={vi.fn()} refreshKey={2} />);
    await settle();
    expect(screen.getByText("No active hourly contracts")).toBeInTheDocument();
  });

  it("passes a failed load to the error banner and keeps the list", async () => {
    const shell = picker_shell([contract({ title: "Kept" })]);
    const { view, setError } = await show();
    shell.set("list_contracts", failing("not paired"));
    view.rerender(<ContractPicker onStart={vi.fn()} setError={setError} refreshKey={1} />);
    await settle();
    expect(setError).toHaveBeenCalledWith("not paired");
    expect(screen.getByText("Kept")).toBeInTheDocument();
  });

  it("follows live payment-method and manual-time events", async () => {
    const shell = picker_shell([contract({ card_on_file: false, is_manual_track: false })]);
    await show();
    expect(screen.getByRole("button", { name: "Waiting for the buyer's payment method" })).toBeDisabled();

    await shell.emit({ type: "event", action: "hourly_card_changed", ids: { contract_id: "c1" }, data: { card_on_file: true } });
    expect(screen.getByRole("button", { name: "Start tracking" })).toBeEnabled();
    expect(screen.getByText("Tracked time only.")).toBeInTheDocument();

    await shell.emit({ type: "event", action: "hourly_manual_track_decided", ids: { contract_id: "c1" }, data: { status: "declined" } });
    expect(screen.getByText("Tracked time only.")).toBeInTheDocument();
    await shell.emit({ type: "event", action: "hourly_manual_track_decided", ids: { contract_id: "c1" }, data: { status: "approved" } });
    expect(screen.getByRole("button", { name: "＋ Add time manually" })).toBeInTheDocument();
  });
});

describe("starting and asking the buyer", () => {
  it("starts the selected contract with the trimmed memo", async () => {
    const shell = picker_shell([contract({ id: "a", title: "A" })], { start_tracking: null });
    const { onStart } = await show();
    await userEvent.type(screen.getByPlaceholderText("What are you doing? (memo, optional)"), "  homepage  ");
    await userEvent.click(screen.getByRole("button", { name: "Start tracking" }));
    expect(shell.calls("start_tracking")).toEqual([{ contractId: "a", memo: "homepage" }]);
    expect(onStart).toHaveBeenCalledWith(expect.objectContaining({ id: "a", title: "A" }));
  });

  it("shows a refused start in the error banner", async () => {
    picker_shell([contract()], { start_tracking: failing("not paired") });
    const { onStart, setError } = await show();
    await userEvent.click(screen.getByRole("button", { name: "Start tracking" }));
    expect(setError).toHaveBeenCalledWith("not paired");
    expect(onStart).not.toHaveBeenCalled();
  });

  it("reminds the buyer once at a time and shows the answer", async () => {
    const pending = deferred<null>();
    const shell = picker_shell([contract({ card_on_file: false })], { request_card: () => pending.promise });
    await show();
    expect(screen.getByText("You can’t start yet.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Remind the buyer" }));
    const sending = screen.getByRole("button", { name: "Sending…" });
    expect(sending).toBeDisabled();
    fireEvent.click(sending);
    expect(shell.calls("request_card")).toEqual([{ contractId: "c1" }]);
    pending.resolve(null);
    await settle();
    expect(screen.getByText("Sent — the buyer has been asked to add a payment method.")).toBeInTheDocument();
  });

  it("requests manual time entry and shows a refusal under the button", async () => {
    picker_shell([contract({ is_manual_track: false })], {
      request_manual_track: failing("not allowed to log to this contract — accept the assignment on the web first"),
    });
    await show();
    await userEvent.click(screen.getByRole("button", { name: "Request manual time entry" }));
    expect(
      screen.getByText("not allowed to log to this contract — accept the assignment on the web first"),
    ).toBeInTheDocument();
  });
});

// Each note speaks of the contract it was asked about: another selected contract does not show
// it, and it is there again on going back, so a user can see that the buyer was already asked.
describe("notes of one contract", () => {
  const press = (name: string) => userEvent.click(screen.getByRole("button", { name }));
  const add_manual_time = async (reason: string) => {
    await press("＋ Add time manually");
    if (reason) await userEvent.type(screen.getByPlaceholderText("Reason (required)"), reason);
    await press("Add to selected contract");
  };
  const cases = [
    {
      name: "the reminder to the buyer",
      flags: { card_on_file: false },
      command: "request_card",
      act: () => press("Remind the buyer"),
      note: "Sent — the buyer has been asked to add a payment method.",
    },
    {
      name: "the manual-time request",
      flags: { is_manual_track: false },
      command: "request_manual_track",
      act: () => press("Request manual time entry"),
      note: "Request sent — the buyer approves it on the contract page. Manual entry unlocks here the moment they do.",
    },
    {
      name: "the manual-time confirmation",
      flags: {},
      command: "add_manual_time",
      act: () => add_manual_time("call"),
      note: "Added 30 min — it will sync shortly.",
    },
    {
      name: "a refused manual-time entry",
      flags: {},
      command: "add_manual_time",
      act: () => add_manual_time(""),
      note: "A reason is required for manual time.",
    },
  ];

  it.each(cases.flatMap((c) => [{ ...c, switchFirst: false }, { ...c, switchFirst: true }]))(
    "keeps $name with its contract (answer after the switch: $switchFirst)",
    async ({ flags, command, act, note, switchFirst }) => {
      const answer = deferred<unknown>();
      const shell = picker_shell(
        [contract({ id: "a", title: "A", ...flags }), contract({ id: "b", title: "B", ...flags })],
        { [command]: () => answer.promise },
      );
      await show();
      await act();
      if (switchFirst) await userEvent.click(row("B"));
      answer.resolve(command === "add_manual_time" ? { minutes: 30 } : null);
      await settle();
      if (!switchFirst) {
        expect(screen.getByText(note)).toBeInTheDocument();
        await userEvent.click(row("B"));
      }
      expect(screen.getByRole("radio", { name: /B/ })).toBeChecked();
      expect(screen.queryByText(note)).not.toBeInTheDocument();
      await userEvent.click(row("A"));
      expect(screen.getByText(note)).toBeInTheDocument();
      expect(shell.calls(command).every((args) => args.contractId === "a")).toBe(true);
    },
  );
});

// A request on its way speaks of its contract too: another contract's button stays free for a
// request of its own, and the one asked about shows "Sending…" until its answer is in.
describe("requests of one contract", () => {
  it.each([
    {
      name: "the reminder to the buyer",
      flags: { card_on_file: false },
      command: "request_card",
      label: "Remind the buyer",
    },
    {
      name: "the manual-time request",
      flags: { is_manual_track: false },
      command: "request_manual_track",
      label: "Request manual time entry",
    },
  ])("keeps $name in flight with its contract", async ({ flags, command, label }) => {
    const answers = [deferred<null>(), deferred<null>()];
    const shell = picker_shell(
      [contract({ id: "a", title: "A", ...flags }), contract({ id: "b", title: "B", ...flags })],
      { [command]: () => answers[shell.calls(command).length - 1].promise },
    );
    await show();
    await userEvent.click(screen.getByRole("button", { name: label }));
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();

    await userEvent.click(row("B"));
    expect(screen.queryByRole("button", { name: "Sending…" })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: label })).toBeEnabled();

    await userEvent.click(row("A"));
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();

    await userEvent.click(row("B"));
    await userEvent.click(screen.getByRole("button", { name: label }));
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();
    expect(shell.calls(command)).toEqual([{ contractId: "a" }, { contractId: "b" }]);

    await userEvent.click(row("A"));
    answers[0].resolve(null);
    await settle();
    expect(screen.getByRole("button", { name: label })).toBeEnabled();
    await userEvent.click(row("B"));
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();
  });
});

describe("manual time", () => {
  async function open_form(extra: Record<string, unknown> = {}, list = [contract()]) {
    const shell = picker_shell(list, extra);
    await show();
    await userEvent.click(screen.getByRole("button", { name: "＋ Add time manually" }));
    return shell;
  }

  it("sends the rounded minutes and trimmed reason, then resets the form", async () => {
    const shell = await open_form({ add_manual_time: null });
    const minutes = screen.getByRole("spinbutton", { name: "minutes" });
    expect(minutes).toHaveValue(30);
    await userEvent.clear(minutes);
    await userEvent.type(minutes, "44.5");
    await userEvent.type(screen.getByPlaceholderText("Reason (required)"), "  client call ");
    await userEvent.click(screen.getByRole("button", { name: "Add to selected contract" }));
    expect(shell.calls("add_manual_time")).toEqual([{ contractId: "c1", minutes: 45, memo: "client call" }]);
    expect(screen.getByText("Added 45 min — it will sync shortly.")).toBeInTheDocument();
    expect(minutes).toHaveValue(30);
    expect(screen.getByPlaceholderText("Reason (required)")).toHaveValue("");
  });

  // The command keeps 1 … 1440 minutes and answers with what it queued.
  it.each([
    ["5000", 5000, "Added 1440 min — it will sync shortly."],
    ["1440", 1440, "Added 1440 min — it will sync shortly."],
    ["45", 45, "Added 45 min — it will sync shortly."],
  ])("confirms the minutes queued when %s are typed", async (typed, sent, note) => {
    const shell = await open_form({
      add_manual_time: ({ minutes }: { minutes: number }) => ({ minutes: Math.min(1440, Math.max(1, minutes)) }),
    });
    const field = screen.getByRole("spinbutton", { name: "minutes" });
    await userEvent.clear(field);
    await userEvent.type(field, typed);
    await userEvent.type(screen.getByPlaceholderText("Reason (required)"), "workshop");
    await userEvent.click(screen.getByRole("button", { name: "Add to selected contract" }));
    expect(shell.calls("add_manual_time")).toEqual([{ contractId: "c1", minutes: sent, memo: "workshop" }]);
    expect(screen.getByRole("status")).toHaveTextContent(note);
  });

  it.each([
    ["", "call", "Enter minutes (1 or more)."],
    ["0.4", "call", "Enter minutes (1 or more)."],
    ["30", "   ", "A reason is required for manual time."],
  ])("refuses minutes %j with reason %j", async (minutes, reason, note) => {
    const shell = await open_form({ add_manual_time: null });
    const field = screen.getByRole("spinbutton", { name: "minutes" });
    await userEvent.clear(field);
    if (minutes) await userEvent.type(field, minutes);
    if (reason) await userEvent.type(screen.getByPlaceholderText("Reason (required)"), reason);
    await userEvent.click(screen.getByRole("button", { name: "Add to selected contract" }));
    expect(screen.getByText(note)).toBeInTheDocument();
    expect(shell.calls("add_manual_time")).toHaveLength(0);
  });

  // One gesture adds the time once. The first click empties the reason, so a second click that
  // did anything would at least replace the confirmation.
  it.each([
    ["a double click", false, 2],
    ["a second press while the add is on its way", true, 1],
  ])("adds once on %s and keeps the confirmation", async (_name, slow, secondDetail) => {
    const answer = deferred<null>();
    const shell = await open_form({ add_manual_time: slow ? () => answer.promise : null });
    await userEvent.type(screen.getByPlaceholderText("Reason (required)"), "client call");
    const add = screen.getByRole("button", { name: "Add to selected contract" });
    fireEvent.click(add, { detail: 1 });
    await settle();
    fireEvent.click(add, { detail: secondDetail });
    answer.resolve(null);
    await settle();
    expect(shell.calls("add_manual_time")).toEqual([{ contractId: "c1", minutes: 30, memo: "client call" }]);
    expect(screen.getByRole("status")).toHaveTextContent("Added 30 min — it will sync shortly.");
  });

  it("keeps the fields and shows the native refusal", async () => {
    await open_form({ add_manual_time: failing("a reason is required for manual time") });
    await userEvent.type(screen.getByPlaceholderText("Reason (required)"), "x");
    await userEvent.click(screen.getByRole("button", { name: "Add to selected contract" }));
    expect(screen.getByText("a reason is required for manual time")).toBeInTheDocument();
    expect(screen.getByPlaceholderText("Reason (required)")).toHaveValue("x");
  });

  it("flips the form and explains time without a card", async () => {
    await open_form({}, [contract({ card_on_file: false })]);
    expect(screen.getByRole("button", { name: "− Hide manual time" })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("button", { name: "Add to selected contract" })).toBeDisabled();
    expect(
      screen.getByText(
        "The buyer hasn’t added a payment method yet, so manual time can’t be billed. Use “Remind the buyer” above.",
      ),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "− Hide manual time" }));
    expect(screen.queryByRole("spinbutton", { name: "minutes" })).not.toBeInTheDocument();
  });
});

describe("privacy switches", () => {
  async function show_switches(extra: Record<string, unknown> = {}) {
    const shell = picker_shell([contract()], extra);
    await show();
    return {
      shell,
      capture: screen.getByRole("checkbox", { name: "Capture screenshots" }),
      blur: screen.getByRole("checkbox", { name: "Blur them (privacy)" }),
    };
  }

  it("hides the switches until the settings are read", async () => {
    picker_shell([contract()], { get_settings: failing("x") });
    await show();
    expect(screen.queryByRole("checkbox")).not.toBeInTheDocument();
  });

  it("sends the whole settings with one key changed and keeps blur while capture is off", async () => {
    const { shell, capture, blur } = await show_switches();
    await userEvent.click(blur);
    expect(shell.calls("set_settings")).toEqual([{ settings: settings({ blur_screenshots: true }) }]);

    await userEvent.click(capture);
    await settle();
    expect(capture).not.toBeChecked();
    expect(blur).toBeDisabled();
    expect(blur).toBeChecked();
    expect(blur.closest("label")).toHaveClass("toggle", "off");
    expect(shell.calls("set_settings")[1]).toEqual({
      settings: settings({ capture_screenshots: false, blur_screenshots: true }),
    });
  });

  it("puts a switch whose save failed back to the saved value", async () => {
    const { shell, capture, blur } = await show_switches();
    await userEvent.click(blur);
    await settle();
    expect(blur).toBeChecked();

    shell.set("set_settings", failing("disk full"));
    await userEvent.click(capture);
    await settle();
    expect(shell.calls("set_settings")[1]).toEqual({
      settings: settings({ capture_screenshots: false, blur_screenshots: true }),
    });
    expect(capture).toBeChecked();
    expect(blur).toBeEnabled();
    expect(blur).toBeChecked();
    await userEvent.click(blur);
    await settle();
    expect(blur).toBeChecked();
  });

  it("leaves a failed save to the later write still on its way", async () => {
    const first = deferred<null>();
    const second = deferred<null>();
    const writes = [first, second];
    const { shell, capture, blur } = await show_switches({ set_settings: () => writes.shift()!.promise });
    await userEvent.click(blur);
    await userEvent.click(capture);
    first.reject("disk full");
    await settle();
    expect(blur).toBeChecked();
    expect(capture).not.toBeChecked();
    second.resolve(null);
    await settle();
    expect(shell.calls("set_settings")).toHaveLength(2);
    expect(blur).toBeChecked();
    expect(capture).not.toBeChecked();
  });
});
