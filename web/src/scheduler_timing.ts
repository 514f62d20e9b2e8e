// React's scheduler hands its work to the next task through a MessageChannel unless the page
// offers `setImmediate`. In WebKit every message on a MessageChannel is relayed through the
// network process, so every render React scheduled (the status tick's, before it rendered at
// once) woke a third process. A timer does the same job here without leaving the web process.
// This module must be evaluated before React's, which is why main.tsx imports it first.
type Immediate = (callback: (...args: unknown[]) => void, ...args: unknown[]) => number;

const scope = globalThis as typeof globalThis & { setImmediate?: Immediate };
if (typeof scope.setImmediate !== "function") {
  scope.setImmediate = (callback, ...args) => Number(setTimeout(callback, 0, ...args));
}

export {};
