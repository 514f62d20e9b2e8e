// What every measurement of the whole program shares: the pairing, the settings a user would
// have, a stand-in for node:test's clean-up context, and the subjects under measurement.
import { spawn } from "node:child_process";
import path from "node:path";
import { test_settings } from "../../e2e/lib/tracker.js";

export const TOKEN = "tfp_B3nch.whole-program";

/** Settings a user would have: the defaults, with 30-second blocks and screenshots on. */
export function bench_settings(api_base) {
  return test_settings(api_base, { interval_secs: 30, screenshot_max_width: 1280, idle_timeout_secs: 600 });
}

/** Stands in for node:test's context, which prepare_world uses for its clean-up. */
export class Context {
  constructor(name) {
    this.name = name;
    this.cleanups = [];
  }
  after(fn) {
    this.cleanups.push(fn);
  }
  async close() {
    for (const fn of this.cleanups.reverse()) await fn();
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The environment a person's start gives: the world's, without the automation switch. */
export function plain_env(world) {
  const env = world.env();
  delete env.TALLYFERN_AUTOMATION;
  return env;
}

/**
 * The two programs measured side by side. Each reads `device_token` in its data folder at the
 * moment its page first reaches the native side: the tracker at its second read (start-up reads
 * it once to build its service client), the floor at its first.
 */
export function subjects(tracker, floor) {
  return {
    program: { name: "program", binary: tracker, args: () => [], first_message_open: 2 },
    floor: {
      name: "floor",
      binary: floor,
      args: (world) => ["--first-message-file", path.join(world.data_dir, "device_token")],
      first_message_open: 1,
    },
  };
}

/** Moves the pointer every half second in a corner away from the window, so the user is active. */
export function start_pointer(display) {
  let step = 0;
  const env = { PATH: process.env.PATH, DISPLAY: display };
  const timer = setInterval(() => {
    step = (step + 1) % 40;
    const child = spawn("xdotool", ["mousemove", String(1200 - step), String(760 - step)], { env, stdio: "ignore" });
    child.on("error", () => {});
  }, 500);
  return () => clearInterval(timer);
}
