import type { ContractSummary, RealtimeEvent } from "../bridge";

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function event_action(event: RealtimeEvent): string {
  return typeof event.action === "string" ? event.action : "";
}

/** The contract an event names, or "" when it names none. */
export function event_contract_id(event: RealtimeEvent): string {
  if (!is_object(event.ids)) return "";
  const id = event.ids.contract_id;
  return typeof id === "string" ? id : "";
}

/** The event's `data` as an object; anything else reads as empty. */
export function event_data(event: RealtimeEvent): Record<string, unknown> {
  return is_object(event.data) ? event.data : {};
}

/** A number from an event value: numbers and numeric texts count, anything else is 0. */
export function event_number(value: unknown): number {
  let number = Number.NaN;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && value.trim() !== "") number = Number(value);
  return Number.isFinite(number) ? number : 0;
}

export function event_text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/**
 * The contract after a payment-method or manual-time event; the same object when the event
 * does not concern it or changes nothing.
 */
export function apply_contract_flag_event<C extends ContractSummary>(contract: C, event: RealtimeEvent): C {
  const id = event_contract_id(event);
  if (id === "" || id !== contract.id) return contract;
  const data = event_data(event);
  switch (event_action(event)) {
    case "hourly_card_changed":
      return { ...contract, card_on_file: data.card_on_file === true };
    case "hourly_manual_track_changed":
      return { ...contract, is_manual_track: data.is_manual_track === true };
    case "hourly_manual_track_decided":
      return data.status === "approved" ? { ...contract, is_manual_track: true } : contract;
    default:
      return contract;
  }
}
