// The printed table: each figure of the program beside the floor's and their ratio, with the bar
// the ratio is held to. Bars are reported, never enforced.

const mb = (kb) => kb / 1024;

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export function heading(text) {
  console.log("");
  console.log(text);
}

/** One line: what, the program's figure, the floor's, the ratio and the bar's verdict. */
export function line(what, program, floor = "", ratio = "", verdict = "") {
  const figures = `${program.padStart(12)} ${floor.padStart(12)} ${ratio.padStart(8)}`;
  const text = `  ${what.padEnd(50)} ${figures}   ${verdict}`;
  console.log(text.trimEnd());
}

/**
 * A figure compared with the floor's: `program` and `floor` are numbers (floor may be absent),
 * `format` prints one, `bar` is the highest ratio allowed (or none).
 */
export function compared(what, program, floor, format, bar) {
  if (floor === undefined || floor === null || !(floor > 0)) {
    line(what, format(program), floor === undefined || floor === null ? "–" : format(floor));
    return;
  }
  const ratio = program / floor;
  const verdict = bar === undefined ? "" : `${ratio <= bar ? "within" : "OVER"} ${bar} ×`;
  line(what, format(program), format(floor), `${ratio.toFixed(2)} ×`, verdict);
}

export const seconds = (value) => `${value.toFixed(3)} s`;
export const percent = (value) => `${value.toFixed(2)} %`;
export const megabytes = (kb) => `${mb(kb).toFixed(1)} MB`;

/** A window's figures against the floor's: CPU of all processes and of the root, peak PSS. */
export function window_figures(title, run, floor, bars) {
  heading(`${title} (${run.elapsed_s.toFixed(0)} s window)`);
  line("", "program", floor ? "floor" : "", floor ? "ratio" : "", "bar");
  compared("CPU, all processes (% of one core)", run.cpu_all_pct, floor?.cpu_all_pct, percent, bars.cpu);
  for (const [name, value] of Object.entries(run.cpu_by_name)) line(`  ${name}`, percent(value));
  compared("CPU, the main process alone", run.cpu_root_pct, floor?.cpu_root_pct, percent);
  const pss_what = `peak PSS, all processes (${run.memory_samples} samples)`;
  compared(pss_what, run.peak_pss_kb, floor?.peak_pss_kb, megabytes, bars.pss);
  for (const p of run.peak_processes) line(`  ${p.name}`, megabytes(p.pss_kb));
  compared("peak RSS sum, all processes (shared counted twice)", run.peak_rss_kb, floor?.peak_rss_kb, megabytes);
  compared("main process VmHWM", run.hwm_kb, floor?.hwm_kb, megabytes);
}

/** The floor's own figures, with what each of its processes took. */
export function floor_figures(floor) {
  heading(`engine floor alone (${floor.elapsed_s.toFixed(0)} s window)`);
  line("CPU, all processes (% of one core)", percent(floor.cpu_all_pct));
  for (const [name, value] of Object.entries(floor.cpu_by_name)) line(`  ${name}`, percent(value));
  line(`peak PSS, all processes (${floor.memory_samples} samples)`, megabytes(floor.peak_pss_kb));
  for (const p of floor.peak_processes) line(`  ${p.name}`, megabytes(p.pss_kb));
  console.log(`  processes: ${floor.tree_names.join(", ")}`);
}

/** Start-up to the first page message: strace and inotify medians against the floor's. */
export function startup_figures(startups, bar) {
  heading("start-up: process start to the page's first command (floor: first page message)");
  line("", "program", "floor", "ratio", "bar");
  for (const [method, runs] of Object.entries(startups)) {
    const program = runs.program.map((r) => r.first_message_s);
    const floor = runs.floor.map((r) => r.first_message_s);
    if (program.length === 0) {
      line(`${method}`, "skipped");
      continue;
    }
    const floor_median = floor.length > 0 ? median(floor) : null;
    compared(`${method}, median of ${program.length}`, median(program), floor_median, seconds, bar);
    const spread = (values) => `${Math.min(...values).toFixed(3)}–${Math.max(...values).toFixed(3)}`;
    line("  fastest–slowest (s)", spread(program), floor.length > 0 ? spread(floor) : "");
    const setup = runs.program.map((r) => r.first_open_s);
    line("  program's own token read at start-up (median)", seconds(median(setup)));
  }
}
