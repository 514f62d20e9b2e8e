// The notes the picker shows under its buttons, each kept with the contract it was about, so a
// contract never shows what was said about another.

export type NoteKind = "card" | "manual" | "manual_request";

export type ContractNotes = ReadonlyMap<string, Readonly<Partial<Record<NoteKind, string>>>>;

export const NO_NOTES: ContractNotes = new Map();

/** The notes with `kind` of `contract_id` set to `text`; the others stay as they were. */
export function with_note(notes: ContractNotes, contract_id: string, kind: NoteKind, text: string): ContractNotes {
  const next = new Map(notes);
  next.set(contract_id, { ...notes.get(contract_id), [kind]: text });
  return next;
}

/** The note of `kind` about `contract_id`, empty when there is none. */
export function note_of(notes: ContractNotes, contract_id: string, kind: NoteKind): string {
  return notes.get(contract_id)?.[kind] ?? "";
}
