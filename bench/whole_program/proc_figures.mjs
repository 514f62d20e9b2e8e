// CPU and memory of a process tree, read from /proc: the same readings for the tracker and for
// the engine floor, so their figures compare.
import { execFileSync } from "node:child_process";
import fs from "node:fs";

const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;

export function read(file) {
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
export function process_tree(root) {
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

/** How a process of the tree is listed: its root as "(program)" or "(floor)", others by name. */
export function tree_names(root, root_name) {
  return process_tree(root).map((pid) => (pid === root ? root_name : command_name(pid)));
}

/** A field of /proc/<pid>/status or smaps_rollup in kB ("VmHWM", "Pss", "Rss"), or 0. */
export function kb_field(text, field) {
  const match = text ? new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text) : null;
  return match ? Number(match[1]) : 0;
}

/** The whole tree's CPU ticks: the root alone, and everything it runs (live or reaped). */
function tree_cpu(root, root_name) {
  const own = cpu_ticks(root);
  let all = 0;
  const by_name = {};
  for (const pid of process_tree(root)) {
    const ticks = pid === root ? own : cpu_ticks(pid);
    if (!ticks) continue;
    all += ticks.own + ticks.reaped;
    const name = pid === root ? root_name : command_name(pid);
    by_name[name] = (by_name[name] ?? 0) + ticks.own;
  }
  return { root: own ? own.own : 0, all, by_name };
}

/**
 * Starts a CPU window over a tree; the returned function ends it and gives the shares of one
 * core: the root alone, the whole tree, and each process name's own.
 */
export function start_cpu_window(root, root_name) {
  const start = tree_cpu(root, root_name);
  const t0 = process.hrtime.bigint();
  return () => {
    const end = tree_cpu(root, root_name);
    const elapsed_s = Number(process.hrtime.bigint() - t0) / 1e9;
    const pct = (ticks) => (100 * ticks) / CLK_TCK / elapsed_s;
    const by_name = {};
    for (const [name, ticks] of Object.entries(end.by_name)) {
      by_name[name] = pct(ticks - (start.by_name[name] ?? 0));
    }
    return { elapsed_s, root_pct: pct(end.root - start.root), all_pct: pct(end.all - start.all), by_name };
  };
}

/** Samples a tree's memory every second and keeps the peaks. */
export class MemorySampler {
  constructor(find_root, root_name) {
    this.find_root = find_root;
    this.root_name = root_name;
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
      processes.push({ name: pid === root ? this.root_name : command_name(pid), pss_kb: p });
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
