// The requests to the buyer that are on their way, each kept with the contract it is about, so a
// request for one contract neither shows on nor holds back the buttons of another.

export type RequestKind = "card" | "manual_request";

export type RequestsInFlight = ReadonlyMap<string, ReadonlySet<RequestKind>>;

export const NONE_IN_FLIGHT: RequestsInFlight = new Map();

/**
 * The requests with the one of `kind` for `contract_id` marked as on its way (`on`) or settled;
 * the others stay as they were.
 */
export function with_in_flight(
  requests: RequestsInFlight,
  contract_id: string,
  kind: RequestKind,
  on: boolean,
): RequestsInFlight {
  const kinds = new Set(requests.get(contract_id));
  if (on) kinds.add(kind);
  else kinds.delete(kind);
  const next = new Map(requests);
  if (kinds.size > 0) next.set(contract_id, kinds);
  else next.delete(contract_id);
  return next;
}

/** Whether the request of `kind` for `contract_id` is on its way. */
export function is_in_flight(requests: RequestsInFlight, contract_id: string, kind: RequestKind): boolean {
  return requests.get(contract_id)?.has(kind) ?? false;
}
