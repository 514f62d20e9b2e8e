// WebKitWebDriver for one test, and a WebDriver session that launches the program under it.
import net from "node:net";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";
import { start_child, stop_child } from "./processes.js";

const DRIVER = process.env.TALLYFERN_WEBDRIVER || "/usr/bin/WebKitWebDriver";

/** A port the system just handed out; the driver takes a port number, not a listening socket. */
async function free_port() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function wait_ready(url, child, timeout_ms = 15000) {
  const deadline = Date.now() + timeout_ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) return false;
    try {
      const reply = await fetch(`${url}/status`);
      if (reply.ok) return true;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

/** Starts WebKitWebDriver with the environment the program should inherit. */
export async function start_driver(env) {
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = await free_port();
    const child = start_child(DRIVER, [`--port=${port}`], { env });
    const url = `http://127.0.0.1:${port}`;
    if (await wait_ready(url, child)) {
      return { url, child, stop: () => stop_child(child) };
    }
    await stop_child(child);
  }
  throw new Error("WebKitWebDriver did not start");
}

/** Opens a session; the driver launches `binary` with `args` and attaches to its window. */
export async function open_session(driver_url, binary, args = []) {
  // No browser name: the driver learns it from the program once it is attached.
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary, args } });
  return WebDriver.createSession(new Executor(new HttpClient(driver_url)), capabilities);
}
