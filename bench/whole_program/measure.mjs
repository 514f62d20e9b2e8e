// Whole-program figures for the release tallyfern-tracker: start-up time, CPU while tracking and
// peak memory of the program with all its web processes. A measurement, not a test: it prints a
// table with the bars next to the figures and exits 0 whenever the figures could be taken.
//
// Run (needs Xvfb, strace, xdotool, WebKitWebDriver and e2e/node_modules):
//     bash bench/whole_program/run.sh build/lead-rel/src/shell/tallyfern-tracker
//   or
//     TALLYFERN_TRACKER=path/to/tallyfern-tracker node bench/whole_program/measure.mjs \
//         [--startup-runs 5] [--window-secs 120]
//
// Start-up: the program runs on its own (no WebDriver) under `strace -f --seccomp-bpf`, which logs
// only execve/open/openat with wall-clock stamps. Start-up reads `device_token` once to build its
// service client; the page's first command, `is_paired`, reads it again. The time from the
// program's execve to that second open is the time to the first command the page sends (seen
// where the program handles it, so it includes the bridge's hop). The same is then watched without
// ptrace, by inotify on the data folder (open_watch.py), to show what tracing itself costs.
//
// CPU and memory: the e2e harness launches the program paired to the loopback fake service with
// 30-second blocks and screenshots on, a contract is picked and tracking starts. CPU is the
// difference of utime+stime over a fixed window, for the program alone and for the program with
// every descendant (live ones plus those already reaped, through the parents' cutime/cstime).
// Memory is sampled every second from launch to the end: the sum of PSS and of RSS over the
// process tree, and the program's own VmHWM.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { FakeService, contract } from "../../e2e/lib/fake_service.js";
import { prepare_world, test_settings, tracker_binary, child_pids, wait_until } from "../../e2e/lib/tracker.js";

const TOKEN = "tfp_B3nch.whole-program";
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
const BARS = { startup_s: 1.5, cpu_pct: 2, memory_mb: 250 };

const { values: options } = parseArgs({
  options: {
    "startup-runs": { type: "string", default: "5" },
    "window-secs": { type: "string", default: "120" },
  },
});
const STARTUP_RUNS = Number(options["startup-runs"]);
const WINDOW_SECS = Number(options["window-secs"]);

/** Settings a user would have: the defaults, with 30-second blocks and screenshots on. */
function bench_settings(api_base) {
  return test_settings(api_base, { interval_secs: 30, screenshot_max_width: 1280, idle_timeout_secs: 600 });
}

/** Stands in for node:test's context, which prepare_world uses for its clean-up. */
class Context {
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------- /proc readers

function read(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

/** Fields of /proc/<pid>/stat after the command name, so fields[0] is the state. */
function stat_fields(pid) {
  const stat = read(`/proc/${pid}/stat`);
  return stat ? stat.slice(stat.lastIndexOf(")") + 2).split(" ") : null;
}

/** CPU ticks of one process: its own, and those of the children it has reaped. */
function cpu_ticks(pid) {
  const f = stat_fields(pid);
  if (!f) return null;
  // utime, stime, cutime, cstime are fields 14..17 of stat; here 11..14.
  return { own: Number(f[11]) + Number(f[12]), reaped: Number(f[13]) + Number(f[14]) };
}

/** The process and all its live descendants (one pass over /proc). */
function process_tree(root) {
  const children = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const f = stat_fields(name);
    if (!f || f[0] === "Z") continue;
    const parent = Number(f[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const tree = [];
  const queue = [root];
  while (queue.length > 0) {
    const pid = queue.shift();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

function command_name(pid) {
  return (read(`/proc/${pid}/comm`) ?? "?").trim();
}

/** A field of /proc/<pid>/status or smaps_rollup in kB ("VmHWM", "Pss", "Rss"), or 0. */
function kb_field(text, field) {
  const match = text ? new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text) : null;
  return match ? Number(match[1]) : 0;
}

/** The whole tree's CPU ticks: program alone, and everything it runs (live or reaped). */
function tree_cpu(root) {
  const program = cpu_ticks(root);
  let all = 0;
  const by_name = {};
  for (const pid of process_tree(root)) {
    const ticks = pid === root ? program : cpu_ticks(pid);
    if (!ticks) continue;
    all += ticks.own + ticks.reaped;
    const name = pid === root ? "(program)" : command_name(pid);
    by_name[name] = (by_name[name] ?? 0) + ticks.own;
  }
  return { program: program ? program.own : 0, all, by_name };
}

/** Samples the tree's memory every second and keeps the peaks. */
class MemorySampler {
  constructor(find_root) {
    this.find_root = find_root;
    this.peak_pss_kb = 0;
    this.peak_rss_kb = 0;
    this.peak_processes = [];
    this.samples = 0;
    this.timer = setInterval(() => this.sample(), 1000);
  }

  sample() {
    const root = this.find_root();
    if (!root) return;
    let pss = 0;
    let rss = 0;
    const processes = [];
    for (const pid of process_tree(root)) {
      const rollup = read(`/proc/${pid}/smaps_rollup`);
      const p = kb_field(rollup, "Pss");
      pss += p;
      rss += kb_field(rollup, "Rss");
      processes.push({ name: pid === root ? "(program)" : command_name(pid), pss_kb: p });
    }
    this.samples += 1;
    if (pss > this.peak_pss_kb) {
      this.peak_pss_kb = pss;
      this.peak_processes = processes;
    }
    this.peak_rss_kb = Math.max(this.peak_rss_kb, rss);
  }

  stop() {
    clearInterval(this.timer);
    this.sample();
  }
}

// ---------------------------------------------------------------------------- start-up

/** Reads an strace log: the program's execve and every open of the device token, in seconds. */
function parse_trace(text) {
  let start = null;
  const token_opens = [];
  for (const line of text.split("\n")) {
    const match = /^(\d+)\s+(\d+\.\d+)\s+(\w+)\((.*)$/.exec(line);
    if (!match) continue;
    const [, pid, at, call, rest] = match;
    if (start === null && call === "execve" && rest.endsWith("= 0")) start = { pid: Number(pid), at: Number(at) };
    if ((call === "openat" || call === "open") && /\/device_token"/.test(rest)) token_opens.push(Number(at));
  }
  return { start, token_opens };
}

async function one_startup(program, fake, run) {
  const t = new Context(`startup-${run}`);
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const env = world.env();
    delete env.TALLYFERN_AUTOMATION; // the program as a person starts it
    const trace_file = path.join(world.root, "startup.trace");
    const strace = spawn(
      "strace",
      ["-f", "--seccomp-bpf", "-ttt", "-e", "trace=execve,openat,open", "-o", trace_file, program],
      { env, stdio: ["ignore", "ignore", "ignore"] },
    );
    const exited = new Promise((resolve) => strace.once("exit", resolve));
    let parsed = { start: null, token_opens: [] };
    try {
      await wait_until(
        () => {
          parsed = parse_trace(read(trace_file) ?? "");
          return parsed.token_opens.length >= 2 || strace.exitCode !== null;
        },
        30000,
        "the page's first command",
      );
    } finally {
      // End the program by its own pid (the traced child); strace then ends with it.
      const pid = parsed.start?.pid;
      if (pid) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
      const timer = setTimeout(() => {
        if (pid) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {
            // already gone
          }
        }
        strace.kill("SIGKILL");
      }, 5000);
      await exited;
      clearTimeout(timer);
    }
    if (!parsed.start || parsed.token_opens.length < 2) {
      throw new Error(`run ${run}: no second read of device_token in the trace`);
    }
    return {
      first_command_s: parsed.token_opens[1] - parsed.start.at,
      setup_read_s: parsed.token_opens[0] - parsed.start.at,
    };
  } finally {
    await t.close();
  }
}

/**
 * The same figure without ptrace: an inotify watcher on the data folder sees each open of
 * `device_token`; the start is taken just before the program is spawned. None when python3 is
 * missing.
 */
async function one_startup_inotify(program, fake, run) {
  const t = new Context(`startup-inotify-${run}`);
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const watch = spawn("python3", [new URL("./open_watch.py", import.meta.url).pathname, world.data_dir], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    const opens = [];
    let ready = false;
    let pending = "";
    watch.stdout.setEncoding("utf8").on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) {
        if (line === "ready") ready = true;
        const [at, name] = line.split(" ");
        if (name === "device_token") opens.push(Number(at));
      }
    });
    const watch_failed = new Promise((resolve) => watch.once("error", () => resolve(true)));
    const watch_exited = new Promise((resolve) => watch.once("exit", resolve));
    t.after(async () => {
      watch.kill("SIGTERM");
      await Promise.race([watch_exited, watch_failed]);
    });
    await Promise.race([wait_until(() => ready, 10000, "the open watcher"), watch_failed.then(() => null)]);
    if (!ready) return null;

    const env = world.env();
    delete env.TALLYFERN_AUTOMATION;
    const started = Date.now() / 1000;
    const child = spawn(program, [], { env, stdio: ["ignore", "ignore", "ignore"] });
    const exited = new Promise((resolve) => child.once("exit", resolve));
    try {
      await wait_until(() => opens.length >= 2 || child.exitCode !== null, 30000, "the page's first command");
    } finally {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    if (opens.length < 2) throw new Error(`run ${run}: the watcher saw no second open of device_token`);
    return { first_command_s: opens[1] - started, setup_read_s: opens[0] - started };
  } finally {
    await t.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// ---------------------------------------------------------------------------- tracking

/** Moves the pointer every half second in a corner away from the window, so the user is active. */
function start_pointer(display) {
  let step = 0;
  const env = { PATH: process.env.PATH, DISPLAY: display };
  const timer = setInterval(() => {
    step = (step + 1) % 40;
    const child = spawn("xdotool", ["mousemove", String(1200 - step), String(760 - step)], { env, stdio: "ignore" });
    child.on("error", () => {});
  }, 500);
  return () => clearInterval(timer);
}

async function tracking_run(fake) {
  const t = new Context("tracking");
  let sampler = null;
  let stop_pointer = () => {};
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const find_root = () => {
      if (!world.driver) return null;
      return child_pids(world.driver.child.pid)[0] ?? null;
    };
    // Sampling begins before the launch, so the page's load is inside the memory peak.
    const launching = world.launch();
    sampler = new MemorySampler(find_root);
    const page = await launching;
    const program = world.program_pid();

    await page.wait_text("What are you working on?");
    await page.pick_contract("Checkout redesign");
    await page.fill('input[aria-label="Memo"]', "Measuring the whole program");
    stop_pointer = start_pointer(world.xvfb.display);
    await page.click("Start tracking");
    await page.wait_text("this session");

    // The window: nothing here talks to the page, so only the program's own work is counted.
    const uploads_before = fake.uploads.length;
    const intervals_before = fake.intervals.length;
    const cpu_start = tree_cpu(program);
    const t0 = process.hrtime.bigint();
    await sleep(WINDOW_SECS * 1000);
    const cpu_end = tree_cpu(program);
    const elapsed_s = Number(process.hrtime.bigint() - t0) / 1e9;
    const uploads = fake.uploads.length - uploads_before;
    const intervals = fake.intervals.length - intervals_before;

    sampler.stop();
    const hwm_kb = kb_field(read(`/proc/${program}/status`), "VmHWM");
    const tree_names = process_tree(program).map((pid) => (pid === program ? "(program)" : command_name(pid)));

    stop_pointer();
    await page.click("Stop tracking");
    await page.wait_text("What are you working on?");

    const pct = (ticks) => (100 * ticks) / CLK_TCK / elapsed_s;
    const by_name = {};
    for (const [name, ticks] of Object.entries(cpu_end.by_name)) {
      by_name[name] = pct(ticks - (cpu_start.by_name[name] ?? 0));
    }
    return {
      elapsed_s,
      cpu_program_pct: pct(cpu_end.program - cpu_start.program),
      cpu_all_pct: pct(cpu_end.all - cpu_start.all),
      cpu_by_name: by_name,
      uploads,
      intervals,
      hwm_kb,
      peak_pss_kb: sampler.peak_pss_kb,
      peak_rss_kb: sampler.peak_rss_kb,
      peak_processes: sampler.peak_processes,
      memory_samples: sampler.samples,
      tree_names,
    };
  } finally {
    stop_pointer();
    sampler?.stop();
    await t.close();
  }
}

// ---------------------------------------------------------------------------- report

function row(what, figure, bar = "") {
  return `  ${what.padEnd(46)} ${figure.padStart(12)}   ${bar}`;
}

function verdict(value, bar) {
  return `${value <= bar ? "within" : "OVER"} bar ${bar}`;
}

async function main() {
  const program = tracker_binary();
  const fake = await new FakeService({
    tokens: [TOKEN],
    contracts: [contract("c-1", { gig_title: "Checkout redesign", rate_cents: 6000 })],
  }).start();
  try {
    console.log(`program: ${program}`);
    console.log(`start-up: ${STARTUP_RUNS} runs under strace …`);
    const startups = [];
    for (let run = 1; run <= STARTUP_RUNS; run += 1) {
      const figures = await one_startup(program, fake, run);
      console.log(
        `  run ${run}: first command ${figures.first_command_s.toFixed(3)} s` +
          ` (start-up's own token read at ${figures.setup_read_s.toFixed(3)} s)`,
      );
      startups.push(figures);
    }

    console.log(`start-up: ${STARTUP_RUNS} runs watched by inotify (no ptrace) …`);
    const watched = [];
    for (let run = 1; run <= STARTUP_RUNS; run += 1) {
      const figures = await one_startup_inotify(program, fake, run);
      if (!figures) {
        console.log("  skipped: python3 is missing");
        break;
      }
      console.log(
        `  run ${run}: first command ${figures.first_command_s.toFixed(3)} s` +
          ` (start-up's own token read at ${figures.setup_read_s.toFixed(3)} s)`,
      );
      watched.push(figures.first_command_s);
    }

    console.log(`tracking: ${WINDOW_SECS} s window, 30-second blocks with screenshots …`);
    const tracking = await tracking_run(fake);

    const first = startups.map((s) => s.first_command_s);
    const mb = (kb) => kb / 1024;
    console.log("");
    console.log("Whole-program figures");
    console.log(row("what", "figure", "bar"));
    console.log(
      row(
        `start-up to first command, strace (median of ${first.length})`,
        `${median(first).toFixed(3)} s`,
        verdict(median(first), BARS.startup_s) + " s",
      ),
    );
    console.log(row("  fastest / slowest", `${Math.min(...first).toFixed(3)} / ${Math.max(...first).toFixed(3)} s`));
    if (watched.length > 0) {
      console.log(
        row(
          `  same, seen by inotify (median of ${watched.length})`,
          `${median(watched).toFixed(3)} s`,
          verdict(median(watched), BARS.startup_s) + " s",
        ),
      );
    }
    console.log(
      row(
        `CPU while tracking, program alone (${tracking.elapsed_s.toFixed(0)} s)`,
        `${tracking.cpu_program_pct.toFixed(2)} %`,
        verdict(tracking.cpu_program_pct, BARS.cpu_pct) + " % of one core",
      ),
    );
    console.log(
      row(
        "CPU while tracking, all processes",
        `${tracking.cpu_all_pct.toFixed(2)} %`,
        verdict(tracking.cpu_all_pct, BARS.cpu_pct) + " % of one core",
      ),
    );
    for (const [name, value] of Object.entries(tracking.cpu_by_name)) {
      console.log(row(`  ${name}`, `${value.toFixed(2)} %`));
    }
    console.log(
      row(
        `peak PSS, all processes (${tracking.memory_samples} samples)`,
        `${mb(tracking.peak_pss_kb).toFixed(1)} MB`,
        verdict(mb(tracking.peak_pss_kb), BARS.memory_mb) + " MB",
      ),
    );
    for (const p of tracking.peak_processes) {
      console.log(row(`  ${p.name}`, `${mb(p.pss_kb).toFixed(1)} MB`));
    }
    console.log(row("peak RSS sum, all processes (shared counted twice)", `${mb(tracking.peak_rss_kb).toFixed(1)} MB`));
    console.log(row("program VmHWM", `${mb(tracking.hwm_kb).toFixed(1)} MB`));
    console.log(row("screenshots uploaded / blocks posted in window", `${tracking.uploads} / ${tracking.intervals}`));
    console.log(`processes: ${tracking.tree_names.join(", ")}`);
    console.log(`load average at the end: ${(read("/proc/loadavg") ?? "?").trim()} (${os.cpus().length} cores)`);
  } finally {
    await fake.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`measurement failed: ${error.stack ?? error}`);
    process.exit(1);
  },
);
