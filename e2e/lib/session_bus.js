// A private session bus per test, as a desktop session has one. It is started from the tests'
// own configuration, which lists no service directories: the stock session configuration would
// start whatever the machine has installed (a desktop portal, an accessibility bus) when the
// program first asks for it, and a road would then depend on the machine it runs on.
import { fileURLToPath } from "node:url";
import { first_line_on_fd3, start_child, stop_child } from "./processes.js";

const CONFIG = fileURLToPath(new URL("../../tests/support/private_session_bus.conf", import.meta.url));

export async function start_session_bus() {
  const child = start_child(
    "dbus-daemon",
    [`--config-file=${CONFIG}`, "--nofork", "--nopidfile", "--print-address=3"],
    { env: { PATH: process.env.PATH }, stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  const address = await first_line_on_fd3(child, "dbus-daemon", "address");
  return {
    address,
    stop: () => stop_child(child),
  };
}
