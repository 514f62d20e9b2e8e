// The one place that knows how the desktop shell carries calls, plugin requests and events.
// The shell injects `window.__TALLYFERN__` before the page's script runs.

/** One call's answer among calls that travel together. */
type Answer = { value: unknown } | { error: unknown };

export interface ShellHost {
  invoke(cmd: string, args: object): Promise<unknown>;
  /**
   * Calls sent in one message and answered together, in order. Each runs only once the one
   * before it succeeded; a call after a failed one is answered with an error without running.
   */
  invokeAll?(calls: [string, object][]): Promise<Answer[]>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

/** How one call ended: its value, or the Error holding its text. */
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: Error };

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

/**
 * Sends calls in one message where the shell carries them so (one round trip for all), else one
 * after another; yields each call's outcome, in order. Either way a call runs only once the one
 * before it succeeded, so a later call can rely on an earlier one: after a failure the rest are
 * answered without running.
 */
export async function invoke_together<T extends unknown[]>(
  calls: { [K in keyof T]: [string, object] },
): Promise<{ [K in keyof T]: Outcome<T[K]> }> {
  const shell = host();
  if (!shell) throw new Error(MISSING_SHELL);
  const list = calls as [string, object][];
  let outcomes: Outcome<unknown>[];
  if (shell.invokeAll) {
    // The shell runs nothing after a failed call and answers each call it skipped with an error.
    try {
      const answers = await shell.invokeAll(list);
      outcomes = answers.map((answer) =>
        "error" in answer
          ? { ok: false, error: new Error(error_text(answer.error)) }
          : { ok: true, value: answer.value },
      );
    } catch (failure) {
      throw new Error(error_text(failure));
    }
  } else {
    outcomes = [];
    for (const [cmd, args] of list) {
      if (outcomes.some((outcome) => !outcome.ok)) {
        outcomes.push({ ok: false, error: new Error(`Command ${cmd} not run: an earlier call failed`) });
        continue;
      }
      try {
        outcomes.push({ ok: true, value: await invoke(cmd, args) });
      } catch (failure) {
        outcomes.push({ ok: false, error: failure as Error });
      }
    }
  }
  return outcomes as { [K in keyof T]: Outcome<T[K]> };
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
