// Whole-program figures for the release tallyfern-tracker against the engine floor (a bare
// GTK 3 + WebKitGTK 4.1 window of the same size and environment whose page changes a clock once a
// second), both measured in the same run by the same method. A measurement, not a test: it prints
// each figure of the program beside the floor's, their ratio and the bar the ratio is held to,
// and exits 0 whenever the figures could be taken.
//
// Run (needs Xvfb, strace, xdotool, ImageMagick, sqlite3, WebKitWebDriver and e2e/node_modules):
//     bash bench/whole_program/run.sh build/release/src/shell/tallyfern-tracker
//   or
//     TALLYFERN_TRACKER=path/to/tallyfern-tracker TALLYFERN_FLOOR=path/to/engine_floor \
//         node bench/whole_program/measure.mjs [--startup-runs 5] [--window-secs 120] \
//         [--only floor,tracking,waiting,startup]
//
// Start-up (startup.mjs): process start to the page's first command (the tracker's second read
// of `device_token`) against process start to the floor page's first message (the floor's one
// read of it), runs of the two interleaved, under strace and again watched by inotify.
//
// Windows: the program is launched by the e2e harness, paired to the loopback fake service, with
// 30-second blocks and screenshots on; a contract is picked and tracking starts. The floor is
// started as a person would start it and its window begins at its page's first message. CPU is
// the difference of utime+stime over a window of the same length for each, for the main process
// alone and for it with every descendant (live ones plus those already reaped). Memory is
// sampled every second from launch to the end of the window: the sum of PSS and of RSS over the
// process tree, and the main process's VmHWM. The runs follow each other, so no two trees share
// pages. Workloads:
//   tracking: uploads succeed.
//   waiting: the screen is visually busy, six rows with 1280-px screenshots (about 200–300 KB)
//            were left queued by an earlier session, and the service refuses uploads and blocks,
//            so the rows stay and the page keeps showing six screenshot tiles.
import os from "node:os";
import { parseArgs } from "node:util";
import { FakeService, contract } from "../../e2e/lib/fake_service.js";
import { start_child, stop_child } from "../../e2e/lib/processes.js";
import { prepare_world, tracker_binary, child_pids, wait_until } from "../../e2e/lib/tracker.js";
import { Context, TOKEN, bench_settings, plain_env, sleep, start_pointer, subjects } from "./bench_world.mjs";
import { MemorySampler, kb_field, read, start_cpu_window, tree_names } from "./proc_figures.mjs";
import { QUEUED_ROWS, queue_contents, queue_screenshots, show_busy_screen } from "./queued_screenshots.mjs";
import { floor_figures, heading, line, startup_figures, window_figures } from "./report.mjs";
import { OpenWatch, startup_inotify, startup_strace } from "./startup.mjs";

const BARS = {
  startup: 1.3,
  tracking: { cpu: 1.6, pss: 1.4 },
  waiting: { cpu: 2, pss: 1.5 },
};
const PARTS = ["floor", "tracking", "waiting", "startup"];
const CONTRACT_ID = "c-1";
const CONTRACT_TITLE = "Checkout redesign";

const { values: options } = parseArgs({
  options: {
    "startup-runs": { type: "string", default: "5" },
    "window-secs": { type: "string", default: "120" },
    only: { type: "string", default: PARTS.join(",") },
    floor: { type: "string", default: process.env.TALLYFERN_FLOOR ?? "" },
  },
});
const STARTUP_RUNS = Number(options["startup-runs"]);
const WINDOW_SECS = Number(options["window-secs"]);
const ONLY = new Set(options.only.split(",").map((part) => part.trim()).filter(Boolean));

function check_options() {
  const unknown = [...ONLY].filter((part) => !PARTS.includes(part));
  if (unknown.length > 0) {
    throw new Error(`--only: unknown part ${unknown.join(", ")} (parts: ${PARTS.join(", ")})`);
  }
  if (!(STARTUP_RUNS >= 1) || !(WINDOW_SECS > 0)) {
    throw new Error("--startup-runs and --window-secs must be positive");
  }
  if ((ONLY.has("floor") || ONLY.has("startup")) && options.floor === "") {
    throw new Error("name the engine_floor program (--floor or TALLYFERN_FLOOR)");
  }
}

function fake_service() {
  return new FakeService({
    tokens: [TOKEN],
    contracts: [contract(CONTRACT_ID, { gig_title: CONTRACT_TITLE, rate_cents: 6000 })],
  }).start();
}

/** A service in an outage: every upload and every block is refused, so queued rows stay. */
async function refusing_fake_service() {
  const fake = await fake_service();
  const outage = { status: 503, body: { error: { message: "service unavailable" } } };
  fake.script("upload", outage);
  fake.script("interval", outage);
  return fake;
}

// ---------------------------------------------------------------------------- windows

/** Counts a window of WINDOW_SECS over a running tree, then closes its memory sampling. */
async function measure_window(root, root_name, sampler) {
  const end_cpu = start_cpu_window(root, root_name);
  await sleep(WINDOW_SECS * 1000);
  const cpu = end_cpu();
  sampler.stop();
  return {
    elapsed_s: cpu.elapsed_s,
    cpu_root_pct: cpu.root_pct,
    cpu_all_pct: cpu.all_pct,
    cpu_by_name: cpu.by_name,
    hwm_kb: kb_field(read(`/proc/${root}/status`), "VmHWM"),
    peak_pss_kb: sampler.peak_pss_kb,
    peak_rss_kb: sampler.peak_rss_kb,
    peak_processes: sampler.peak_processes,
    memory_samples: sampler.samples,
    tree_names: tree_names(root, root_name),
  };
}

/** The floor started as a person would, measured from its page's first message on. */
async function floor_run(floor, fake) {
  const t = new Context("floor");
  let sampler = null;
  let stop_pointer = () => {};
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const watch = new OpenWatch(world.data_dir);
    t.after(() => watch.stop());
    const watching = await watch.ready;
    const child = start_child(floor.binary, floor.args(world), { env: plain_env(world) });
    t.after(() => stop_child(child));
    sampler = new MemorySampler(() => child.pid, "(floor)");
    if (watching) {
      const gave_up = () => child.exitCode !== null;
      await watch.wait_opens(floor.first_message_open, "the floor's first page message", gave_up);
    } else {
      await sleep(5000); // no watcher: the page has loaded by then
    }
    stop_pointer = start_pointer(world.xvfb.display);
    return await measure_window(child.pid, "(floor)", sampler);
  } finally {
    stop_pointer();
    sampler?.stop();
    await t.close();
  }
}

/**
 * The program paired and tracking. `before_launch(t, world)` readies the world; `before_window(page)`
 * waits for what the window must show; `after_window(world, page)` adds figures of its own.
 */
async function tracking_run(fake, { name, before_launch, before_window, after_window }) {
  const t = new Context(name);
  let sampler = null;
  let stop_pointer = () => {};
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const prepared = before_launch ? await before_launch(t, world) : {};
    const find_root = () => {
      if (!world.driver) return null;
      return child_pids(world.driver.child.pid)[0] ?? null;
    };
    // Sampling begins before the launch, so the page's load is inside the memory peak.
    const launching = world.launch();
    sampler = new MemorySampler(find_root, "(program)");
    const page = await launching;
    const program = world.program_pid();

    await page.wait_text("What are you working on?");
    await page.pick_contract(CONTRACT_TITLE);
    await page.fill('input[aria-label="Memo"]', "Measuring the whole program");
    stop_pointer = start_pointer(world.xvfb.display);
    await page.click("Start tracking");
    await page.wait_text("this session");
    const shown_before = before_window ? await before_window(page) : {};

    // The window: nothing here talks to the page, so only the program's own work is counted.
    const uploads_before = fake.uploads.length;
    const intervals_before = fake.intervals.length;
    const tries_before = { upload: fake.requests("upload").length, interval: fake.requests("interval").length };
    const figures = await measure_window(program, "(program)", sampler);
    figures.uploads = fake.uploads.length - uploads_before;
    figures.intervals = fake.intervals.length - intervals_before;
    figures.upload_tries = fake.requests("upload").length - tries_before.upload;
    figures.interval_tries = fake.requests("interval").length - tries_before.interval;
    Object.assign(figures, prepared, shown_before, after_window ? await after_window(world, page) : {});

    stop_pointer();
    await page.click("Stop tracking");
    await page.wait_text("What are you working on?");
    return figures;
  } finally {
    stop_pointer();
    sampler?.stop();
    await t.close();
  }
}

async function tracking_workload() {
  const fake = await fake_service();
  try {
    return await tracking_run(fake, { name: "tracking" });
  } finally {
    await fake.stop();
  }
}

async function waiting_workload(tracker) {
  const fake = await refusing_fake_service();
  const tiles = async (page) => (await page.shots()).length;
  try {
    return await tracking_run(fake, {
      name: "waiting",
      before_launch: async (t, world) => {
        await show_busy_screen(t, world);
        return { queued_sizes: await queue_screenshots(world, tracker, CONTRACT_ID) };
      },
      before_window: async (page) => {
        await wait_until(async () => (await tiles(page)) >= QUEUED_ROWS, 30000, `${QUEUED_ROWS} screenshot tiles`);
        return { tiles_before: await tiles(page) };
      },
      after_window: async (world, page) => ({
        tiles_after: await tiles(page),
        queue: await queue_contents(world),
      }),
    });
  } finally {
    await fake.stop();
  }
}

// ---------------------------------------------------------------------------- start-up

async function startup_runs(subject_pair) {
  const fake = await fake_service();
  const results = {};
  try {
    for (const [method, measure] of [
      ["strace", startup_strace],
      ["inotify", startup_inotify],
    ]) {
      console.log(`start-up: ${STARTUP_RUNS} runs of each, ${method} …`);
      const runs = { program: [], floor: [] };
      results[method] = runs;
      for (let run = 1; run <= STARTUP_RUNS; run += 1) {
        for (const subject of [subject_pair.program, subject_pair.floor]) {
          const figures = await measure(subject, fake, run);
          if (!figures) {
            console.log("  skipped: python3 is missing");
            return results;
          }
          const seconds = figures.first_message_s.toFixed(3);
          console.log(`  run ${run} ${subject.name.padEnd(7)} first page message ${seconds} s`);
          runs[subject.name].push(figures);
        }
      }
    }
    return results;
  } finally {
    await fake.stop();
  }
}

// ---------------------------------------------------------------------------- report

const kb_text = (bytes) => `${Math.round(bytes / 1024)} KB`;
const size_range = (sizes) =>
  sizes.length === 0 ? "none" : `${kb_text(Math.min(...sizes))}–${kb_text(Math.max(...sizes))}`;

function print_report(paths, results) {
  const { startup, floor, tracking, waiting } = results;
  console.log("");
  console.log("Whole-program figures against the engine floor, same run");
  console.log(`program: ${paths.program}`);
  if (paths.floor) console.log(`floor:   ${paths.floor}`);
  if (startup) startup_figures(startup, BARS.startup);
  if (floor) floor_figures(floor);
  if (tracking) {
    window_figures("tracking, uploads succeed", tracking, floor, BARS.tracking);
    line("screenshots uploaded / blocks posted in window", `${tracking.uploads} / ${tracking.intervals}`);
    console.log(`  processes: ${tracking.tree_names.join(", ")}`);
  }
  if (waiting) {
    const title = `tracking with ${QUEUED_ROWS} screenshots waiting, uploads refused`;
    window_figures(title, waiting, floor, BARS.waiting);
    line("screenshot tiles shown before / after window", `${waiting.tiles_before} / ${waiting.tiles_after}`);
    line("queued screenshots at start (sizes)", size_range(waiting.queued_sizes));
    line("queued rows at end / with screenshot", `${waiting.queue.rows} / ${waiting.queue.with_screenshot}`);
    line("shown screenshots at end (sizes)", size_range(waiting.queue.shown_sizes));
    line("uploads / blocks refused in window", `${waiting.upload_tries} / ${waiting.interval_tries}`);
    console.log(`  processes: ${waiting.tree_names.join(", ")}`);
  }
  heading(`load average at the end: ${(read("/proc/loadavg") ?? "?").trim()} (${os.cpus().length} cores)`);
}

async function floor_workload(floor) {
  const fake = await fake_service();
  try {
    return await floor_run(floor, fake);
  } finally {
    await fake.stop();
  }
}

async function main() {
  check_options();
  const program = tracker_binary();
  const pair = subjects(program, options.floor);
  const results = {};
  if (ONLY.has("startup")) results.startup = await startup_runs(pair);
  if (ONLY.has("floor")) {
    console.log(`floor: ${WINDOW_SECS} s window …`);
    results.floor = await floor_workload(pair.floor);
  }
  if (ONLY.has("tracking")) {
    console.log(`tracking: ${WINDOW_SECS} s window, 30-second blocks with screenshots, uploads succeed …`);
    results.tracking = await tracking_workload();
  }
  if (ONLY.has("waiting")) {
    console.log(`waiting: ${WINDOW_SECS} s window, ${QUEUED_ROWS} screenshots queued, uploads refused …`);
    results.waiting = await waiting_workload(program);
  }
  print_report({ program, floor: options.floor }, results);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`measurement failed: ${error.stack ?? error}`);
    process.exit(1);
  },
);
