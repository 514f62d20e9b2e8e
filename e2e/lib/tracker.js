// One tracker under test: its own X server, data directory, clipboard and WebDriver session,
// with the real program launched by WebKitWebDriver and pointed at a fake service.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { start_xvfb } from "./xvfb.js";
import { start_session_bus } from "./session_bus.js";
import { start_driver, open_session } from "./webdriver.js";
import { start_child, stop_child, run_command } from "./processes.js";
import { Page } from "./page.js";

export const APP_ID = "com.tallyfern.tracker";
const WINDOW_TITLE = "Tallyfern - Time Tracking";

/** The program under test, named by the environment (scripts/test-e2e.sh sets it). */
export function tracker_binary() {
  const binary = process.env.TALLYFERN_TRACKER;
  if (!binary) throw new Error("TALLYFERN_TRACKER must name the built tallyfern-tracker program");
  return path.resolve(binary);
}

/** Settings as the tracker keeps them; each test starts from these and changes what it needs. */
export function test_settings(api_base, overrides = {}) {
  return {
    api_base,
    // Below the floors on purpose: blocks of 30 s and an idle stop after 60 s.
    interval_secs: 10,
    screenshot_max_width: 640,
    capture_screenshots: true,
    blur_screenshots: false,
    skip_idle: true,
    idle_timeout_secs: 0,
    ...overrides,
  };
}

// Pictures of failed roads land here (kept out of version control).
const ARTIFACTS =
  process.env.TALLYFERN_E2E_ARTIFACTS || fileURLToPath(new URL("../artifacts/", import.meta.url));

/**
 * Prepares a fresh world for one test. `options`:
 *   settings: object written as settings.json (null writes none);
 *   device_token: text stored as the pairing (absent: not paired);
 *   data_home: XDG_DATA_HOME to use instead of a fresh folder (for unwritable places);
 *   clipboard: text put on the X clipboard before the program starts.
 */
export async function prepare_world(t, options = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tallyfern-e2e-"));
  const world = new World(t, root);
  t.after(() => world.close());
  await world.init(options);
  return world;
}

/**
 * Runs one road in a fresh world. A failure keeps a picture of the window and the end of the
 * program's standard error next to the error, so a red run can be read without rerunning it.
 */
export async function road(t, options, body) {
  const world = await prepare_world(t, options);
  try {
    await body(world);
  } catch (error) {
    const picture = await world.keep_screenshot(t.name);
    let shown = "";
    try {
      shown = world.page
        ? await Promise.race([world.page.text(), new Promise((r) => setTimeout(() => r("(no answer)"), 5000))])
        : "";
    } catch {
      shown = "(page unreadable)";
    }
    const stderr = world.driver?.child.stderr_tail() ?? "";
    error.message +=
      `\n--- window text ---\n${shown}` +
      (picture ? `\n--- window picture: ${picture}` : "") +
      (stderr ? `\n--- driver/program stderr (tail) ---\n${stderr.slice(-4000)}` : "");
    throw error;
  }
}

export class World {
  constructor(t, root) {
    this.t = t;
    this.root = root;
    this.data_home = path.join(root, "data");
    this.tmp = path.join(root, "tmp");
    this.home = path.join(root, "home");
    this.runtime = path.join(root, "run");
    this.activity = null;
  }

  get data_dir() {
    return path.join(this.data_home, APP_ID);
  }

  async init(options) {
    if (options.data_home) this.data_home = options.data_home;
    for (const dir of [this.tmp, this.home, this.runtime]) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    if (!options.data_home) fs.mkdirSync(this.data_dir, { recursive: true });
    if (options.settings) {
      fs.writeFileSync(path.join(this.data_dir, "settings.json"), JSON.stringify(options.settings, null, 2));
    }
    if (options.device_token !== undefined) {
      fs.writeFileSync(path.join(this.data_dir, "device_token"), options.device_token, { mode: 0o600 });
    }
    this.xvfb = await start_xvfb();
    this.bus = await start_session_bus();
    if (options.clipboard !== undefined) await this.set_clipboard(options.clipboard);
  }

  /** The environment the program runs with: private folders and the test's display. */
  env() {
    const env = {
      PATH: process.env.PATH,
      DISPLAY: this.xvfb.display,
      DBUS_SESSION_BUS_ADDRESS: this.bus.address,
      HOME: this.home,
      TMPDIR: this.tmp,
      XDG_DATA_HOME: this.data_home,
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_CACHE_HOME: path.join(this.home, ".cache"),
      XDG_RUNTIME_DIR: this.runtime,
      XDG_SESSION_TYPE: "x11",
      NO_AT_BRIDGE: "1",
      LANG: "C.UTF-8",
      TZ: "UTC",
      TALLYFERN_AUTOMATION: "1",
    };
    for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
      if (process.env[name]) env[name] = process.env[name];
    }
    // The script engine's settings reach the program and the bench's engine floor alike, so a
    // bench can weigh one side by side.
    for (const [name, value] of Object.entries(process.env)) {
      if (name.startsWith("JSC_")) env[name] = value;
    }
    return env;
  }

  /** Owns the X clipboard with `text` until the next call (xclip stays in the foreground). */
  async set_clipboard(text) {
    if (this.clipboard) await stop_child(this.clipboard);
    this.clipboard = start_child("xclip", ["-quiet", "-selection", "clipboard", "-i"], {
      env: { PATH: process.env.PATH, DISPLAY: this.xvfb.display },
      stdio: ["pipe", "ignore", "pipe"],
    });
    this.clipboard.stdin.end(text);
    // Ready once another client can read it back.
    for (let i = 0; i < 50; i += 1) {
      const read = await run_command("xclip", ["-selection", "clipboard", "-o"], {
        env: { PATH: process.env.PATH, DISPLAY: this.xvfb.display },
      });
      if (read.code === 0 && read.stdout === text) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("the X clipboard did not take the text");
  }

  /** Starts the program under WebKitWebDriver and waits for its page to be up. */
  async launch() {
    this.driver = await start_driver(this.env());
    this.session = await open_session(this.driver.url, tracker_binary(), []);
    this.page = new Page(this.session);
    await this.page.wait_ready();
    return this.page;
  }

  /** The pid of the program that the driver launched (its direct child). */
  program_pid() {
    const pids = child_pids(this.driver.child.pid);
    if (pids.length === 0) throw new Error("the driver has no child program");
    return pids[0];
  }

  /** Ends the program with SIGKILL, as a crash or power cut would. */
  async kill_program() {
    const pid = this.program_pid();
    process.kill(pid, "SIGKILL");
    await wait_until(() => !alive(pid), 10000, "the killed program to end");
    this.session = null;
    await this.driver.stop();
    this.driver = null;
  }

  /**
   * Closes the program's window as a window manager would (the display runs none, so a helper
   * of the test build sends the request) and waits for the program to end.
   */
  async close_window() {
    const pid = this.program_pid();
    const tool = process.env.TALLYFERN_CLOSE_WINDOW;
    if (!tool) throw new Error("TALLYFERN_CLOSE_WINDOW names no helper to close the window with");
    const closed = await run_command(tool, [WINDOW_TITLE], {
      env: { PATH: process.env.PATH, DISPLAY: this.xvfb.display },
    });
    if (closed.code !== 0) throw new Error(`the window could not be closed: ${closed.stderr}`);
    await wait_until(() => !alive(pid), 20000, "the program to end once its window closed");
    this.session = null;
    await this.driver.stop();
    this.driver = null;
  }

  /**
   * Ends the session, the program and the driver. WebDriver's own delete-session leaves the
   * program running (its window is not closed through automation), so the program is ended by
   * its pid, and its web processes follow it.
   */
  async quit_driver() {
    let pid = null;
    try {
      pid = this.driver ? this.program_pid() : null;
    } catch {
      pid = null;
    }
    if (this.session) {
      await Promise.race([this.session.quit().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
    }
    this.session = null;
    if (pid !== null) await end_pid(pid);
    if (this.driver) await this.driver.stop();
    this.driver = null;
  }

  /** Moves the pointer to a new place every half second, so every sampled second sees input. */
  start_activity() {
    if (this.activity) return;
    let step = 0;
    const env = { PATH: process.env.PATH, DISPLAY: this.xvfb.display };
    this.activity = setInterval(() => {
      step = (step + 1) % 40;
      run_command("xdotool", ["mousemove", String(2 + step), String(2 + step)], { env }).catch(() => {});
    }, 500);
  }

  stop_activity() {
    clearInterval(this.activity);
    this.activity = null;
  }

  /**
   * Saves a picture of the whole X screen (for a failed test) into the artifacts folder. The X
   * server is asked, not WebDriver, whose screenshot can hang once the page is in trouble.
   */
  async keep_screenshot(name) {
    try {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, `${name.replace(/[^A-Za-z0-9_-]+/g, "_")}.png`);
      const shot = await run_command("import", ["-display", this.xvfb.display, "-window", "root", file], {
        env: { PATH: process.env.PATH },
      });
      return shot.code === 0 ? file : undefined;
    } catch {
      return undefined;
    }
  }

  async close() {
    this.stop_activity();
    await this.quit_driver();
    if (this.clipboard) await stop_child(this.clipboard);
    if (this.xvfb) await this.xvfb.stop();
    if (this.bus) await this.bus.stop();
    if (!process.env.TALLYFERN_E2E_KEEP) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

/** True while a process exists and is not a zombie waiting for its parent. */
function alive(pid) {
  return fs.existsSync(`/proc/${pid}`) && proc_state(pid) !== "Z";
}

/** SIGTERM, then SIGKILL after a grace period; for a process this test had launched. */
async function end_pid(pid, grace_ms = 5000) {
  if (!alive(pid)) return;
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  try {
    await wait_until(() => !alive(pid), grace_ms, "the program to end");
  } catch {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
    await wait_until(() => !alive(pid), grace_ms, "the killed program to end").catch(() => {});
  }
}

function proc_state(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
  } catch {
    return "";
  }
}

/** Direct children of a process, read from /proc. */
export function child_pids(parent) {
  const found = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === parent) found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export async function wait_until(check, timeout_ms, what = "a condition") {
  const deadline = Date.now() + timeout_ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}
