import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppShell } from "../src/components/AppShell";
import { PairScreen } from "../src/components/PairScreen";
import { advance, contract, deferred, failing, install_fake_shell, settings, settle } from "./fake_shell";

const CLIPBOARD = "plugin:clipboard-manager|read_text";
const OPENER = "plugin:opener|open_url";

function unpaired_shell(extra: Record<string, unknown> = {}) {
  return install_fake_shell({
    is_paired: false,
    get_settings: settings(),
    [CLIPBOARD]: "",
    [OPENER]: null,
    has_screen_permission: true,
    has_input_permission: true,
    ...extra,
  });
}

describe("pairing through the page", () => {
  it("fills a token found on the clipboard, pairs and moves on to the contracts", async () => {
    const shell = unpaired_shell({
      [CLIPBOARD]: "  tfp_abc123.XYZ-_9 \n",
      pair: null,
      status: { tracking: false, pairing_expired: false, pairing_expires_at: "" },
      list_contracts: [contract()],
    });
    render(<AppShell />);
    const field = await screen.findByRole("textbox", { name: /Paste it here/ });
    await screen.findByText("· found on your clipboard");
    expect(field).toHaveValue("tfp_abc123.XYZ-_9");
    shell.set("is_paired", true);

    await userEvent.click(screen.getByRole("button", { name: "Pair device" }));

    expect(shell.calls("pair")).toEqual([{ token: "tfp_abc123.XYZ-_9" }]);
    expect(await screen.findByText("What are you working on?")).toBeInTheDocument();
  });

  it("leaves the field empty for clipboard text of another form", async () => {
    unpaired_shell({ [CLIPBOARD]: "tfx_abc.def" });
    render(<AppShell />);
    const field = await screen.findByRole("textbox", { name: /Paste it here/ });
    await settle();
    expect(field).toHaveValue("");
    expect(screen.queryByText("· found on your clipboard")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Pair device" })).toBeDisabled();
  });

  it.each([
    [
      "a refused token",
      "That pairing code isn't valid — it may have expired or already been used. Open tallyfern.com → Settings → Devices and copy a fresh one.",
    ],
    ["an unreachable service", "couldn't reach Tallyfern to sign in — check your internet connection"],
  ])("shows the pairing failure for %s", async (_name, text) => {
    const shell = unpaired_shell({ pair: failing(text) });
    render(<AppShell />);
    const field = await screen.findByRole("textbox", { name: /Paste it here/ });
    await userEvent.type(field, "  tfp_bad.token  ");
    await userEvent.click(screen.getByRole("button", { name: "Pair device" }));

    expect(await screen.findByRole("alert")).toHaveTextContent("Pairing failed — check the token. " + text, {
      normalizeWhitespace: false,
    });
    expect(shell.calls("pair")).toEqual([{ token: "tfp_bad.token" }]);
    expect(screen.getByRole("button", { name: "Pair device" })).toBeEnabled();
    expect(field).toHaveValue("  tfp_bad.token  ");
  });

  it("keeps a second pairing from being sent while one is in flight", async () => {
    const pending = deferred<null>();
    const shell = unpaired_shell({ pair: () => pending.promise });
    render(<AppShell />);
    await userEvent.type(await screen.findByRole("textbox", { name: /Paste it here/ }), "tfp_a.b");
    await userEvent.click(screen.getByRole("button", { name: "Pair device" }));
    const busy = screen.getByRole("button", { name: "Pairing…" });
    expect(busy).toBeDisabled();
    fireEvent.click(busy);
    expect(shell.calls("pair")).toHaveLength(1);
    await act(async () => pending.resolve(null));
  });

  it("keeps Pair device disabled for a token of blanks", async () => {
    unpaired_shell();
    render(<AppShell />);
    await userEvent.type(await screen.findByRole("textbox", { name: /Paste it here/ }), "   ");
    expect(screen.getByRole("button", { name: "Pair device" })).toBeDisabled();
  });
});

describe("PairScreen", () => {
  beforeEach(() => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
  });

  it("pastes any non-empty clipboard text, trimmed, without the found note", async () => {
    const shell = unpaired_shell();
    render(<PairScreen onPaired={vi.fn()} setError={vi.fn()} />);
    await settle();
    shell.set(CLIPBOARD, "  anything at all ");
    await userEvent.click(screen.getByRole("button", { name: "Paste from clipboard" }));
    expect(screen.getByRole("textbox", { name: /Paste it here/ })).toHaveValue("anything at all");
    expect(screen.queryByText("· found on your clipboard")).not.toBeInTheDocument();
  });

  it("reports a clipboard that cannot be read", async () => {
    const setError = vi.fn();
    const shell = unpaired_shell();
    render(<PairScreen onPaired={vi.fn()} setError={setError} />);
    await settle();
    shell.set(CLIPBOARD, failing("denied"));
    await userEvent.click(screen.getByRole("button", { name: "Paste from clipboard" }));
    expect(setError).toHaveBeenCalledWith("Couldn't read the clipboard — paste with ⌘V instead.");
  });

  it("turns the found note off when the user types", async () => {
    unpaired_shell({ [CLIPBOARD]: "tfd_dev.token" });
    render(<PairScreen onPaired={vi.fn()} setError={vi.fn()} />);
    await screen.findByText("· found on your clipboard");
    await userEvent.type(screen.getByRole("textbox", { name: /Paste it here/ }), "x");
    expect(screen.queryByText("· found on your clipboard")).not.toBeInTheDocument();
  });

  it.each([
    ["https://api.staging.tallyfern.com", "https://staging.tallyfern.com/settings"],
    ["http://localhost:8080", "http://localhost:8080/settings"],
    ["::not a url::", "https://tallyfern.com/settings"],
  ])("opens the web settings derived from %s", async (api_base, url) => {
    const shell = unpaired_shell({ get_settings: settings({ api_base }) });
    render(<PairScreen onPaired={vi.fn()} setError={vi.fn()} />);
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Open Settings → Devices ↗" }));
    expect(shell.calls(OPENER)).toEqual([{ url }]);
  });

  it("reports a link that cannot be opened", async () => {
    const setError = vi.fn();
    unpaired_shell({ [OPENER]: failing("Not allowed to open url x") });
    render(<PairScreen onPaired={vi.fn()} setError={setError} />);
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Open Settings → Devices ↗" }));
    expect(setError).toHaveBeenCalledWith("Couldn't open that link — open it manually. Not allowed to open url x");
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64)", "Your desktop may prompt for screen-capture access (the portal) on the first screenshot — allow it."],
    ["Mozilla/5.0 (Windows NT 10.0)", "Windows needs no special permission — capture works out of the box."],
  ])("shows the permission help for %s", async (agent, text) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    unpaired_shell();
    render(<PairScreen onPaired={vi.fn()} setError={vi.fn()} />);
    const toggle = screen.getByRole("button", { name: "Permissions the tracker needs ▼" });
    await userEvent.click(toggle);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(toggle).toHaveTextContent("Permissions the tracker needs ▲");
    await userEvent.click(toggle);
    expect(screen.queryByText(text)).not.toBeInTheDocument();
  });
});

describe("the macOS permission guide", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("polls both permissions every 2 s and on focus, and stops when the screen goes", async () => {
    const shell = unpaired_shell({ has_screen_permission: false, has_input_permission: false });
    const view = render(<PairScreen onPaired={vi.fn()} setError={vi.fn()} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Permissions the tracker needs ▼" }));
    expect(screen.getAllByRole("button", { name: "Turn on" })).toHaveLength(2);
    expect(screen.getByText(/Already switched Screen Recording on in Settings/)).toBeInTheDocument();
    expect(shell.calls("has_screen_permission")).toHaveLength(1);

    shell.set("has_input_permission", true);
    await advance(2_000);
    expect(shell.calls("has_input_permission")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "On ✓" })).toBeInTheDocument();
    expect(screen.getByText(/· on ✓/)).toBeInTheDocument();

    shell.set("has_screen_permission", true);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(screen.getByText("Both permissions are on ✓")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Restart tracker" })).not.toBeInTheDocument();

    view.unmount();
    const before = shell.invoke.mock.calls.length;
    await advance(10_000);
    expect(shell.invoke.mock.calls.length).toBe(before);
  });

  it("asks for a missing permission and opens its settings page", async () => {
    const setError = vi.fn();
    const shell = unpaired_shell({
      has_screen_permission: true,
      has_input_permission: false,
      request_input_permission: false,
      request_screen_permission: failing("no bridge"),
      restart_app: () => new Promise(() => {}),
    });
    render(<PairScreen onPaired={vi.fn()} setError={setError} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Permissions the tracker needs ▼" }));
    expect(screen.getByText(/Already switched a permission on in Settings/)).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Turn on" }));
    await settle();
    expect(shell.calls(OPENER)).toEqual([
      { url: "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent" },
    ]);

    fireEvent.click(screen.getByRole("button", { name: "On ✓" }));
    await settle();
    expect(setError).toHaveBeenCalledWith("Couldn't request screen recording. no bridge");

    fireEvent.click(screen.getByRole("button", { name: "Restart tracker" }));
    expect(shell.calls("restart_app")).toHaveLength(1);
  });
});
