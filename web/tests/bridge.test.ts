import { describe, expect, it, vi } from "vitest";
import { command_api, listen_rt_event, open_url, read_clipboard_text } from "../src/bridge";
import { failing, install_fake_shell, settings } from "./fake_shell";

describe("command_api", () => {
  it.each([
    ["isPaired", [], "is_paired", {}],
    ["pair", ["tfp_a.b"], "pair", { token: "tfp_a.b" }],
    ["signOut", [], "sign_out", {}],
    ["listContracts", [], "list_contracts", {}],
    ["startTracking", ["c1", "memo"], "start_tracking", { contractId: "c1", memo: "memo" }],
    ["stopTracking", [], "stop_tracking", {}],
    ["status", [], "status", {}],
    ["recentScreenshots", [], "recent_screenshots", {}],
    ["deletePending", ["u1"], "delete_pending", { clientId: "u1" }],
    ["keepIdleTime", [], "keep_idle_time", {}],
    ["discardIdleTime", [], "discard_idle_time", {}],
    ["addManualTime", ["c1", 30, "call"], "add_manual_time", { contractId: "c1", minutes: 30, memo: "call" }],
    ["requestCard", ["c1"], "request_card", { contractId: "c1" }],
    ["requestManualTrack", ["c1"], "request_manual_track", { contractId: "c1" }],
    ["weekTotals", ["c1"], "week_totals", { contractId: "c1" }],
    ["getSettings", [], "get_settings", {}],
    ["setSettings", [settings()], "set_settings", { settings: settings() }],
    ["hasScreenPermission", [], "has_screen_permission", {}],
    ["requestScreenPermission", [], "request_screen_permission", {}],
    ["hasInputPermission", [], "has_input_permission", {}],
    ["requestInputPermission", [], "request_input_permission", {}],
    ["restartApp", [], "restart_app", {}],
  ] as const)("%s sends %s", async (method, args, cmd, sent) => {
    const shell = install_fake_shell({ [cmd]: "reply" });
    const call = command_api[method] as (...a: unknown[]) => Promise<unknown>;
    await expect(call(...args)).resolves.toBe("reply");
    expect(shell.invoke).toHaveBeenCalledWith(cmd, sent);
  });

  it("has one method per command, and the tracking screen's poll", () => {
    expect(Object.keys(command_api)).toHaveLength(22 + 1);
  });

  it("fails with the command's error text", async () => {
    install_fake_shell({ start_tracking: failing("not paired") });
    await expect(command_api.startTracking("c1", "")).rejects.toThrow(/^not paired$/);
  });

  it("fails clearly when no shell is there", async () => {
    await expect(command_api.status()).rejects.toThrow("desktop shell is not available");
  });
});

describe("the tracking screen's poll", () => {
  it("asks for status and recent screenshots in one message, each with its own outcome", async () => {
    const shell = install_fake_shell({ status: { tracking: true }, recent_screenshots: failing("database is locked") });
    const [status, recent] = await command_api.statusThenRecentScreenshots();
    expect(shell.invokeAll).toHaveBeenCalledTimes(1);
    expect(shell.invokeAll).toHaveBeenCalledWith([
      ["status", {}],
      ["recent_screenshots", {}],
    ]);
    expect(status).toEqual({ ok: true, value: { tracking: true } });
    expect(recent.ok).toBe(false);
    expect(!recent.ok && recent.error.message).toBe("database is locked");
  });

  it("fails with the text of a message refused as a whole", async () => {
    const shell = install_fake_shell();
    shell.invokeAll.mockRejectedValueOnce("IPC call from a foreign origin not allowed by ACL");
    await expect(command_api.statusThenRecentScreenshots()).rejects.toThrow(/^IPC call from a foreign origin/);
  });

  it("asks one after the other where the shell carries one call per message", async () => {
    const shell = install_fake_shell({ status: { tracking: true }, recent_screenshots: [] });
    delete window.__TALLYFERN__?.invokeAll;
    const outcomes = await command_api.statusThenRecentScreenshots();
    expect(outcomes).toEqual([
      { ok: true, value: { tracking: true } },
      { ok: true, value: [] },
    ]);
    expect(shell.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(["status", "recent_screenshots"]);
  });

  it.each([
    ["in one message", true],
    ["one call per message", false],
  ])("never asks for screenshots after a failed status, %s", async (_name, together) => {
    const shell = install_fake_shell({ status: failing("database is locked"), recent_screenshots: [] });
    if (!together) delete window.__TALLYFERN__?.invokeAll;
    const [status, recent] = await command_api.statusThenRecentScreenshots();
    expect(status).toMatchObject({ ok: false });
    expect(!status.ok && status.error.message).toBe("database is locked");
    expect(recent).toMatchObject({ ok: false });
    expect(!recent.ok && recent.error.message).toBe("Command recent_screenshots not run: an earlier call failed");
    expect(shell.calls("recent_screenshots")).toHaveLength(0);
  });
});

describe("shell facilities", () => {
  it("opens a URL through the opener", async () => {
    const shell = install_fake_shell({ "plugin:opener|open_url": null });
    await open_url("https://tallyfern.com/settings");
    expect(shell.invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "https://tallyfern.com/settings" });
  });

  it("reads the clipboard's text, anything else as empty", async () => {
    const shell = install_fake_shell({ "plugin:clipboard-manager|read_text": "  tfp_a.b " });
    await expect(read_clipboard_text()).resolves.toBe("  tfp_a.b ");
    shell.set("plugin:clipboard-manager|read_text", null);
    await expect(read_clipboard_text()).resolves.toBe("");
  });

  it("hands rt-event payloads to the handler until unsubscribed", async () => {
    const shell = install_fake_shell();
    const handler = vi.fn();
    const stop = listen_rt_event(handler);
    await shell.emit({ type: "event", action: "x" });
    await shell.emit('{"type":"event","action":"from text"}');
    await shell.emit([1, 2]);
    stop();
    stop();
    await shell.emit({ type: "event", action: "late" });
    expect(handler.mock.calls.map(([event]) => event.action)).toEqual(["x", "from text"]);
    expect(shell.listener_count()).toBe(0);
  });
});
