// The world of the "screenshots waiting" workload: a visually busy X screen (so screenshots weigh
// what a real desktop's do, about 200–300 KB at 1280 px) and six queued rows, each with a
// screenshot of that screen with the tracker's window on it, left by an earlier session that
// could not upload them.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { wait_until } from "../../e2e/lib/tracker.js";
import { run_command, start_child, stop_child } from "../../e2e/lib/processes.js";
import { plain_env, sleep } from "./bench_world.mjs";

export const QUEUED_ROWS = 6;
const BLOCK_SECS = 30;

// A blurred, posterised plasma: smooth areas and edges, like windows and photos on a desktop.
const BUSY_PICTURE = [
  "-size", "1280x800", "-seed", "7", "plasma:fractal",
  "-blur", "0x2", "+dither", "-colors", "96", "-depth", "8",
];
// How the tracker writes its screenshots: 8-bit RGBA, zlib's fastest level, adaptive filters.
const TRACKER_PNG = [
  "-define", "png:color-type=6",
  "-define", "png:bit-depth=8",
  "-define", "png:compression-level=1",
  "-define", "png:compression-filter=5",
];

async function must_run(command, args, options) {
  const result = await run_command(command, args, { timeout_ms: 60000, ...options });
  if (result.code !== 0) throw new Error(`${command} failed (${result.code}): ${result.stderr.trim()}`);
  return result.stdout;
}

/**
 * Fills the X screen with a busy picture, in a window that stays up (and below later windows)
 * until the world closes.
 */
export async function show_busy_screen(t, world) {
  const picture = path.join(world.root, "busy.png");
  await must_run("convert", [...BUSY_PICTURE, picture]);
  const viewer = start_child("display", ["-geometry", "+0+0", picture], {
    env: { PATH: process.env.PATH, DISPLAY: world.xvfb.display, HOME: world.home },
  });
  t.after(() => stop_child(viewer));
  await wait_until(async () => (await screen_png_size(world)) > 50000, 15000, "the busy picture on the screen");
}

async function screen_png_size(world) {
  const file = path.join(world.root, "screen-check.png");
  const args = ["-display", world.xvfb.display, "-window", "root", ...TRACKER_PNG, file];
  const shot = await run_command("import", args);
  return shot.code === 0 ? fs.statSync(file).size : 0;
}

/**
 * Starts the tracker once as a person would, until its queue file exists and its window has been
 * drawn, and keeps a picture of the screen; then ends it. The file is the tracker's own, so the
 * rows go into the table it made.
 */
async function first_session_picture(world, tracker) {
  const queue_db = path.join(world.data_dir, "queue.db");
  const child = spawn(tracker, [], { env: plain_env(world), stdio: ["ignore", "ignore", "ignore"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const picture = path.join(world.root, "first-session.png");
  try {
    await wait_until(() => fs.existsSync(queue_db) || child.exitCode !== null, 30000, "the tracker's queue file");
    if (child.exitCode !== null) throw new Error(`the tracker ended (${child.exitCode}) before its queue existed`);
    await sleep(4000); // the page's first screen is drawn by then, even on a busy machine
    await must_run("import", ["-display", world.xvfb.display, "-window", "root", picture]);
  } finally {
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }
  return { picture, queue_db };
}

const rfc3339 = (ms) => new Date(ms).toISOString().replace(/\.000Z$/, "+00:00").replace(/Z$/, "+00:00");
const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

/**
 * Leaves six rows with screenshots in the tracker's queue, the newest ended a few minutes ago.
 * Each picture carries its own stamp, so no two are the same bytes. Gives their sizes in bytes.
 */
export async function queue_screenshots(world, tracker, contract_id) {
  const { picture, queue_db } = await first_session_picture(world, tracker);
  const now = Date.now();
  const sizes = [];
  const inserts = [];
  for (let i = 0; i < QUEUED_ROWS; i += 1) {
    const shot = path.join(world.root, `queued-${i + 1}.png`);
    const age_s = 300 + (QUEUED_ROWS - i) * BLOCK_SECS;
    const started = now - age_s * 1000;
    const stamp = new Date(started).toISOString().slice(11, 19);
    await must_run("convert", [
      picture,
      "-fill", "white", "-undercolor", "black", "-pointsize", "16",
      "-annotate", "+1180+790", stamp,
      ...TRACKER_PNG,
      shot,
    ]);
    sizes.push(fs.statSync(shot).size);
    inserts.push(
      "INSERT INTO pending (client_id, contract_id, started_at, ended_at, worked_on, minutes, memo," +
        " activity_pct, keystrokes, mouse_clicks, png, source, created_at) VALUES (" +
        [
          quote(`queued-${i + 1}-${now}`),
          quote(contract_id),
          quote(rfc3339(started)),
          quote(rfc3339(started + BLOCK_SECS * 1000)),
          quote(new Date(started).toISOString().slice(0, 10)),
          "0",
          quote("Measuring the whole program"),
          String(40 + i * 7),
          "0",
          "0",
          `readfile(${quote(shot)})`,
          quote("tracker"),
          `datetime('now', '-${age_s} seconds')`,
        ].join(", ") +
        ");",
    );
  }
  await must_run("sqlite3", [queue_db], { input: `BEGIN;\n${inserts.join("\n")}\nCOMMIT;\n` });
  return sizes;
}

/** What the queue holds: all rows, those still with a screenshot, and the shown ones' sizes. */
export async function queue_contents(world) {
  const queue_db = path.join(world.data_dir, "queue.db");
  const out = await must_run("sqlite3", [
    "-readonly",
    queue_db,
    "SELECT COUNT(*), SUM(png IS NOT NULL AND length(png) > 0) FROM pending;" +
      " SELECT length(png) FROM pending WHERE png IS NOT NULL AND length(png) > 0" +
      ` ORDER BY created_at DESC LIMIT ${QUEUED_ROWS};`,
  ]);
  const [counts, ...sizes] = out.trim().split("\n");
  const [rows, with_screenshot] = counts.split("|").map(Number);
  return { rows, with_screenshot, shown_sizes: sizes.map(Number) };
}
