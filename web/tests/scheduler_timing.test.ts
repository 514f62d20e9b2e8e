import { afterEach, describe, expect, it, vi } from "vitest";

type Scope = typeof globalThis & { setImmediate?: unknown };
const scope = globalThis as Scope;
const nodeSetImmediate = scope.setImmediate;

afterEach(() => {
  scope.setImmediate = nodeSetImmediate;
  vi.useRealTimers();
  vi.resetModules();
});

describe("the page's setImmediate", () => {
  it("is added where the engine has none and runs the callback with its arguments on a timer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    delete scope.setImmediate;
    await import("../src/scheduler_timing");
    expect(typeof scope.setImmediate).toBe("function");

    const callback = vi.fn();
    (scope.setImmediate as (f: (...args: unknown[]) => void, ...args: unknown[]) => number)(callback, "a", 2);
    expect(callback).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(callback).toHaveBeenCalledWith("a", 2);
  });

  it("leaves an engine's own setImmediate alone", async () => {
    const own = vi.fn();
    scope.setImmediate = own;
    await import("../src/scheduler_timing");
    expect(scope.setImmediate).toBe(own);
  });
});
