// A private X server per test. Xvfb picks a free display itself and names it on a pipe.
import { start_child, stop_child } from "./processes.js";

export async function start_xvfb({ width = 1280, height = 800 } = {}) {
  const child = start_child(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "+extension", "RANDR"],
    { env: { PATH: process.env.PATH }, stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  const number = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb named no display:\n${child.stderr_tail()}`)), 15000);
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
      reject(new Error(`Xvfb ended (${code}) before naming a display:\n${child.stderr_tail()}`));
    });
  });
  return {
    display: `:${number}`,
    stop: () => stop_child(child),
  };
}
