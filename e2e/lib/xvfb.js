// A private X server per test. Xvfb picks a free display itself and names it on a pipe.
import { first_line_on_fd3, start_child, stop_child } from "./processes.js";

export async function start_xvfb({ width = 1280, height = 800 } = {}) {
  const child = start_child(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "+extension", "RANDR"],
    { env: { PATH: process.env.PATH }, stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  const number = await first_line_on_fd3(child, "Xvfb", "display");
  return {
    display: `:${number}`,
    stop: () => stop_child(child),
  };
}
