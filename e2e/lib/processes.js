// Child processes of a test: started with a clear environment, ended by their own id only.
import { spawn } from "node:child_process";
import { once } from "node:events";

/** Starts a child and keeps the last lines of its standard error for failure reports. */
export function start_child(command, args, { env, stdio, cwd } = {}) {
  const child = spawn(command, args, {
    env,
    cwd,
    stdio: stdio ?? ["ignore", "ignore", "pipe"],
  });
  const tail = [];
  child.stderr?.setEncoding("utf8");
  child.stderr?.on("data", (chunk) => {
    tail.push(chunk);
    while (tail.length > 200) tail.shift();
  });
  child.stderr_tail = () => tail.join("");
  child.exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", (error) => resolve({ code: null, signal: null, error }));
  });
  return child;
}

/** Ends one child (by its own pid) and waits for it; SIGKILL after a grace period. */
export async function stop_child(child, { signal = "SIGTERM", grace_ms = 3000 } = {}) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    child.kill(signal);
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      child.kill("SIGKILL");
    } catch {
      // already gone
    }
  }, grace_ms);
  await child.exited;
  clearTimeout(timer);
}

/** Runs a short command to its end and gives its exit code and output. */
export async function run_command(command, args, { env, input, timeout_ms = 10000 } = {}) {
  const child = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8").on("data", (c) => (stdout += c));
  child.stderr.setEncoding("utf8").on("data", (c) => (stderr += c));
  if (input !== undefined) child.stdin.end(input);
  else child.stdin.end();
  const timer = setTimeout(() => child.kill("SIGKILL"), timeout_ms);
  const [code] = await once(child, "close");
  clearTimeout(timer);
  return { code, stdout, stderr };
}

/**
 * The first line a child started with a pipe as its fd 3 writes there (a display number, a bus
 * address). Fails when it names nothing within 15 s or ends first.
 */
export function first_line_on_fd3(child, name, what) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${name} named no ${what}:\n${child.stderr_tail()}`)), 15000);
    child.stdio[3].setEncoding("utf8");
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended (${code}) before naming its ${what}:\n${child.stderr_tail()}`));
    });
  });
}
