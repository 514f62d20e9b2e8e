import { listen } from "./shell";
import type { RealtimeEvent } from "./types";

/** Hands every `rt-event` payload that is an object to the handler; returns the unsubscribe. */
export function listen_rt_event(handler: (event: RealtimeEvent) => void): () => void {
  return listen("rt-event", (raw) => {
    const payload = typeof raw === "string" ? parse_json(raw) : raw;
    if (payload && typeof payload === "object" && !Array.isArray(payload)) {
      handler(payload as RealtimeEvent);
    }
  });
}

function parse_json(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
