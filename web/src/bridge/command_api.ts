import { invoke, invoke_together } from "./shell";
import type { ContractSummary, ManualTimeAdded, RecentScreenshot, Settings, Status, WeekTotals } from "./types";

// One method per native command; each builds the command's argument object by its exact keys.
// The last one sends two commands in a single message.
export const command_api = {
  isPaired: () => invoke<boolean>("is_paired"),
  pair: (token: string) => invoke<null>("pair", { token }),
  signOut: () => invoke<null>("sign_out"),
  listContracts: () => invoke<ContractSummary[]>("list_contracts"),
  startTracking: (contractId: string, memo: string) =>
    invoke<null>("start_tracking", { contractId, memo }),
  stopTracking: () => invoke<null>("stop_tracking"),
  status: () => invoke<Status>("status"),
  recentScreenshots: () => invoke<RecentScreenshot[]>("recent_screenshots"),
  deletePending: (clientId: string) => invoke<null>("delete_pending", { clientId }),
  keepIdleTime: () => invoke<null>("keep_idle_time"),
  discardIdleTime: () => invoke<null>("discard_idle_time"),
  addManualTime: (contractId: string, minutes: number, memo: string) =>
    invoke<ManualTimeAdded>("add_manual_time", { contractId, minutes, memo }),
  requestCard: (contractId: string) => invoke<null>("request_card", { contractId }),
  requestManualTrack: (contractId: string) => invoke<null>("request_manual_track", { contractId }),
  weekTotals: (contractId: string) => invoke<WeekTotals>("week_totals", { contractId }),
  getSettings: () => invoke<Settings>("get_settings"),
  setSettings: (settings: Settings) => invoke<null>("set_settings", { settings }),
  hasScreenPermission: () => invoke<boolean>("has_screen_permission"),
  requestScreenPermission: () => invoke<boolean>("request_screen_permission"),
  hasInputPermission: () => invoke<boolean>("has_input_permission"),
  requestInputPermission: () => invoke<boolean>("request_input_permission"),
  restartApp: () => invoke<null>("restart_app"),

  /**
   * The tracking screen's once-a-second poll in one round trip: `status`, then
   * `recent_screenshots` only once `status` succeeded. Each comes back with its own outcome.
   */
  statusThenRecentScreenshots: () =>
    invoke_together<[Status, RecentScreenshot[]]>([
      ["status", {}],
      ["recent_screenshots", {}],
    ]),
};

export type CommandApi = typeof command_api;
