import type { ContractSummary } from "../bridge";

/** Manual time counts as allowed unless the contract says false outright. */
export function manual_time_allowed(contract: ContractSummary | null | undefined): boolean {
  return contract?.is_manual_track !== false;
}

/** The card counts as present unless the contract says false outright. */
export function card_present(contract: ContractSummary | null | undefined): boolean {
  return contract?.card_on_file !== false;
}

/** The minutes text as a whole number (halves upward); empty is 0, anything else not a number is NaN. */
export function minutes_from_text(text: string): number {
  const trimmed = text.trim();
  return Math.round(trimmed === "" ? 0 : Number(trimmed));
}

export type ManualTimeCheck =
  | { ok: true; contract_id: string; minutes: number; reason: string }
  | { ok: false; note: string };

/** Runs the checks of "Add to selected contract" in order; the first that fails names the note. */
export function check_manual_time(
  selected: ContractSummary | undefined,
  minutes_text: string,
  reason: string,
): ManualTimeCheck {
  if (!selected) return { ok: false, note: "Pick a contract first." };
  if (!card_present(selected)) {
    return {
      ok: false,
      note: "The buyer hasn't added a payment method yet, so these hours couldn't be billed. Use “Remind the buyer” above.",
    };
  }
  if (!manual_time_allowed(selected)) {
    return {
      ok: false,
      note: "This engagement bills tracked time only. Ask the buyer to allow manual time entry on the contract page.",
    };
  }
  const minutes = minutes_from_text(minutes_text);
  if (!Number.isFinite(minutes) || minutes < 1) return { ok: false, note: "Enter minutes (1 or more)." };
  const trimmed_reason = reason.trim();
  if (trimmed_reason === "") return { ok: false, note: "A reason is required for manual time." };
  return { ok: true, contract_id: selected.id, minutes, reason: trimmed_reason };
}

/**
 * The minutes to confirm after `add_manual_time`: those its reply says were queued (the command
 * keeps 1 … 1440), else those sent.
 */
export function queued_minutes(reply: unknown, sent: number): number {
  const minutes = (reply as { minutes?: unknown } | null)?.minutes;
  return typeof minutes === "number" && Number.isSafeInteger(minutes) && minutes > 0 ? minutes : sent;
}
