// The one place that knows how the desktop shell carries calls, plugin requests and events.
// The shell injects `window.__TALLYFERN__` before the page's script runs.

export interface ShellHost {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TALLYFERN__?: ShellHost;
  }
}

const MISSING_SHELL = "the tracker’s desktop shell is not available";

function host(): ShellHost | undefined {
  return typeof window === "undefined" ? undefined : window.__TALLYFERN__;
}

/** The text a failed call carries: the shell rejects with the command's error text. */
export function error_text(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object" && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(failure);
}

/** Sends one named call and yields its JSON reply; a failure rejects with an Error holding the text. */
export async function invoke<T>(cmd: string, args: object = {}): Promise<T> {
  const shell = host();
  if (!shell) throw new Error(MISSING_SHELL);
  try {
    return (await shell.invoke(cmd, args)) as T;
  } catch (failure) {
    throw new Error(error_text(failure));
  }
}

/** Subscribes to a shell event; the returned function unsubscribes (safe to call twice). */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const shell = host();
  if (!shell) return () => {};
  let unlisten: (() => void) | undefined = shell.listen(event, handler);
  return () => {
    const stop = unlisten;
    unlisten = undefined;
    stop?.();
  };
}

/** Opens a URL with the system's default handler. */
export async function open_url(url: string): Promise<void> {
  await invoke<unknown>("plugin:opener|open_url", { url });
}

/** Reads the clipboard's text; anything but text counts as empty. */
export async function read_clipboard_text(): Promise<string> {
  const text = await invoke<unknown>("plugin:clipboard-manager|read_text", {});
  return typeof text === "string" ? text : "";
}
