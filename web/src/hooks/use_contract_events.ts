import { useEffect, type Dispatch, type SetStateAction } from "react";
import { listen_rt_event, type ContractSummary } from "../bridge";
import { apply_contract_flag_event } from "../logic/events";

/**
 * Keeps the current contract's payment-method and manual-time flags current from `rt-event`;
 * subscribes anew whenever the followed contract changes.
 */
export function use_contract_events(
  contract_id: string | undefined,
  setContract: Dispatch<SetStateAction<ContractSummary | null>>,
): void {
  useEffect(() => {
    if (contract_id === undefined) return undefined;
    return listen_rt_event((event) => {
      setContract((current) => (current && current.id === contract_id ? apply_contract_flag_event(current, event) : current));
    });
  }, [contract_id, setContract]);
}
