// Start-up of a subject (the tracker or the engine floor): the time from its process start to the
// moment its page first reaches the native side, seen as an open of `device_token` in the data
// folder. Taken two ways: under `strace -f --seccomp-bpf` (execve/open/openat only, wall-clock
// stamps, start at the subject's execve), and without ptrace by an inotify watcher on the data
// folder (open_watch.py, start taken just before the spawn), to show what tracing itself costs.
import { spawn } from "node:child_process";
import path from "node:path";
import { prepare_world, wait_until } from "../../e2e/lib/tracker.js";
import { Context, TOKEN, bench_settings, plain_env } from "./bench_world.mjs";
import { read } from "./proc_figures.mjs";

const FIRST_MESSAGE_TIMEOUT_MS = 30000;

/** Reads an strace log: the first successful execve and every open of the device token, in s. */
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

/** Ends one process by its pid: SIGTERM, then SIGKILL (and `fallback`) after five seconds. */
async function end_by_pid(pid, exited, fallback) {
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
    fallback?.();
  }, 5000);
  await exited;
  clearTimeout(timer);
}

/** Figures of one run: to the page's first message, and to the first token read of any kind. */
function figures_of(opens, start_at, subject) {
  return {
    first_message_s: opens[subject.first_message_open - 1] - start_at,
    first_open_s: opens[0] - start_at,
  };
}

export async function startup_strace(subject, fake, run) {
  const t = new Context(`startup-${subject.name}-${run}`);
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const trace_file = path.join(world.root, "startup.trace");
    const traced = [subject.binary, ...subject.args(world)];
    const strace = spawn(
      "strace",
      ["-f", "--seccomp-bpf", "-ttt", "-e", "trace=execve,openat,open", "-o", trace_file, ...traced],
      { env: plain_env(world), stdio: ["ignore", "ignore", "ignore"] },
    );
    const exited = new Promise((resolve) => strace.once("exit", resolve));
    let parsed = { start: null, token_opens: [] };
    try {
      await wait_until(
        () => {
          parsed = parse_trace(read(trace_file) ?? "");
          return parsed.token_opens.length >= subject.first_message_open || strace.exitCode !== null;
        },
        FIRST_MESSAGE_TIMEOUT_MS,
        `the ${subject.name}'s first page message`,
      );
    } finally {
      // The traced child is ended by its own pid; strace then ends with it.
      await end_by_pid(parsed.start?.pid, exited, () => strace.kill("SIGKILL"));
    }
    if (!parsed.start || parsed.token_opens.length < subject.first_message_open) {
      throw new Error(`${subject.name} run ${run}: the trace holds no first page message`);
    }
    return figures_of(parsed.token_opens, parsed.start.at, subject);
  } finally {
    await t.close();
  }
}

/**
 * Watches one folder for opened files through open_watch.py. `ready` resolves to false when the
 * watcher cannot run (python3 missing).
 */
export class OpenWatch {
  constructor(folder) {
    this.opens = [];
    this.child = spawn("python3", [new URL("./open_watch.py", import.meta.url).pathname, folder], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
    const failed = new Promise((resolve) => this.child.once("error", () => resolve(false)));
    let pending = "";
    let on_ready;
    const ready = new Promise((resolve) => (on_ready = resolve));
    this.child.stdout.setEncoding("utf8").on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) {
        if (line === "ready") on_ready(true);
        const [at, name] = line.split(" ");
        if (name === "device_token") this.opens.push(Number(at));
      }
    });
    this.ready = Promise.race([ready, failed, this.exited.then(() => false)]);
    this.failed = failed;
  }

  /** Waits until `device_token` has been opened `count` times, or fails. */
  async wait_opens(count, what, gave_up = () => false) {
    await wait_until(() => this.opens.length >= count || gave_up(), FIRST_MESSAGE_TIMEOUT_MS, what);
    if (this.opens.length < count) throw new Error(`the watcher saw no ${what}`);
  }

  async stop() {
    this.child.kill("SIGTERM");
    await Promise.race([this.exited, this.failed]);
  }
}

/** The same figure without ptrace; null when python3 is missing. */
export async function startup_inotify(subject, fake, run) {
  const t = new Context(`startup-inotify-${subject.name}-${run}`);
  try {
    const world = await prepare_world(t, { settings: bench_settings(fake.base), device_token: TOKEN });
    const watch = new OpenWatch(world.data_dir);
    t.after(() => watch.stop());
    if (!(await watch.ready)) return null;

    const started = Date.now() / 1000;
    const child = spawn(subject.binary, subject.args(world), {
      env: plain_env(world),
      stdio: ["ignore", "ignore", "ignore"],
    });
    const exited = new Promise((resolve) => child.once("exit", resolve));
    try {
      await watch.wait_opens(
        subject.first_message_open,
        `first page message of the ${subject.name} (run ${run})`,
        () => child.exitCode !== null,
      );
    } finally {
      await end_by_pid(child.pid, exited);
    }
    return figures_of(watch.opens, started, subject);
  } finally {
    await t.close();
  }
}
