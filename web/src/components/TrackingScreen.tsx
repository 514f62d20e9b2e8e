import { memo, useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import {
  command_api,
  listen_rt_event,
  type ContractSummary,
  type RecentScreenshot,
  type Status,
  type WeekTotals,
} from "../bridge";
import { event_action, event_contract_id } from "../logic/events";
import { format_idle, format_money, format_synced, format_time_of_day } from "../logic/format";
import { manual_time_allowed } from "../logic/manual_time";
import {
  DEFAULT_IDLE_TIMEOUT_SECS,
  idle_timeout_from_setting,
  idle_warning,
  same_but_clock,
  sync_note,
} from "../logic/tracking";
import { apply_hours_decided, apply_time_logged } from "../logic/week";
import { Clock, type ClockHandle } from "./Clock";
import { Chip, OwnerChip } from "./ContractChips";
import { IdleDialog } from "./IdleDialog";
import { ProgressBar } from "./ProgressBar";
import { RecentShots } from "./RecentShots";
import { StatTile } from "./StatTile";
import { WeekCard } from "./WeekCard";

export const STATUS_POLL_MS = 1_000;
export const TOAST_MS = 2_500;

interface Props {
  contract: ContractSummary | null;
  /** Called once tracking stopped; `answeredIdle` when it stopped through the idle dialog. */
  onStopped: (answeredIdle: boolean) => void;
  refreshKey: number;
}

const NO_SHOTS: RecentScreenshot[] = [];

/** A status as the screen draws it, with its "Synced" text, which also depends on the time. */
interface Drawn {
  status: Status;
  synced: string;
}

function synced_text(status: Status): string {
  const lastSynced = status.last_synced_at ?? "";
  return lastSynced === "" ? "—" : format_synced(lastSynced);
}

function percent(value: number): number {
  return Number.isFinite(value) ? Math.max(0, Math.min(100, value)) : 0;
}

// The parts below only redraw when what they show changes; the status poll gives the screen a
// new status every second, but mostly only the clock differs.

const TrackingHead = memo(function TrackingHead({ contract, queued }: { contract: ContractSummary; queued: number }) {
  return (
    <div className="tracking-head">
      <div className="tracking-title">{contract.title}</div>
      <div className="chips">
        <OwnerChip agencyName={contract.agency_name} />
        <Chip>{format_money(contract.rate_cents, contract.currency) + "/hr"}</Chip>
      </div>
      {contract.card_on_file !== true && (
        <div className="banner warn small">
          <b>The buyer removed their payment method.</b>
          {
            " Time from here can’t be billed until they add one — consider stopping and picking this back up once they do."
          }
          {queued > 0 && (
            <>
              {" "}
              <b>{`${queued} block${queued === 1 ? "" : "s"} queued`}</b>
              {" — they’ll upload on their own once billing is authorized."}
            </>
          )}
        </div>
      )}
    </div>
  );
});

const ActivityMeter = memo(function ActivityMeter({ activity }: { activity: number }) {
  return (
    <div className="meter">
      <div className="meter-label">
        <span>Activity</span>
        <span>{activity + "%"}</span>
      </div>
      <ProgressBar label="Activity" percent={percent(activity)} />
    </div>
  );
});

const StatGrid = memo(function StatGrid({ queued, lastShot, synced }: { queued: number; lastShot: string; synced: string }) {
  return (
    <div className="statgrid">
      <StatTile value={queued} label="Queued" />
      <StatTile value={lastShot} label="Last shot" />
      <StatTile value={synced} label="Synced" />
    </div>
  );
});

export function TrackingScreen({ contract, onStopped, refreshKey }: Props) {
  const [drawn, setDrawn] = useState<Drawn | null>(null);
  const [shots, setShots] = useState<RecentScreenshot[]>(NO_SHOTS);
  const [idleTimeout, setIdleTimeout] = useState(DEFAULT_IDLE_TIMEOUT_SECS);
  const [dialogShown, setDialogShown] = useState(false);
  const [toastShown, setToastShown] = useState(false);
  const [week, setWeek] = useState<WeekTotals | null>(null);
  const shownRef = useRef(true);
  const drawnRef = useRef<Drawn | null>(null);
  const polledShots = useRef(NO_SHOTS);
  const clock = useRef<ClockHandle>(null);
  const lastShotSeen = useRef("");
  const pollTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    shownRef.current = true;

    const showToast = () => {
      clearTimeout(toastTimer.current);
      setToastShown(true);
      toastTimer.current = setTimeout(() => setToastShown(false), TOAST_MS);
    };

    // Ticks fire on time even while an earlier one waits; both answers of a tick come in one
    // reply, the screenshots only asked for once the status succeeded. They are applied at once,
    // in the task that brought the reply: left to React's scheduler, each would wake the web
    // process once more every second only to render it. Most seconds only the clock moves; then
    // the clock alone is redrawn, and an unchanged screenshot list (the bridge hands back the
    // very same value) renders nothing.
    const tick = async () => {
      try {
        const [polled, recent] = await command_api.statusThenRecentScreenshots();
        if (!shownRef.current || !polled.ok) return;
        const next = polled.value;
        const view = { status: next, synced: synced_text(next) };
        const last = drawnRef.current;
        if (!last || last.synced !== view.synced || !same_but_clock(last.status, next)) {
          drawnRef.current = view;
          flushSync(() => setDrawn(view));
        }
        // After a full draw too: the clock's prop may hold the same seconds as the last full
        // draw while the clock itself has moved on since, and a block's end can take seconds
        // off again, so the prop alone would leave the clock ahead.
        clock.current?.show(next.seconds_elapsed);
        if (!recent.ok) return;
        const list = Array.isArray(recent.value) ? recent.value : NO_SHOTS;
        if (list !== polledShots.current) {
          polledShots.current = list;
          flushSync(() => setShots(list));
        }
        const shotAt = next.last_screenshot_at ?? "";
        if (shotAt !== "" && shotAt !== lastShotSeen.current) {
          if (lastShotSeen.current !== "") showToast();
          lastShotSeen.current = shotAt;
        }
        if (next.idle_stopped === true) {
          clearInterval(pollTimer.current);
          setDialogShown(true);
        }
      } catch {
        // The next tick tries again; background trouble reaches the user through the sync note.
      }
    };

    void tick();
    pollTimer.current = setInterval(() => void tick(), STATUS_POLL_MS);
    command_api.getSettings().then(
      (settings) => shownRef.current && setIdleTimeout(idle_timeout_from_setting(settings.idle_timeout_secs)),
      () => {},
    );
    return () => {
      shownRef.current = false;
      clearInterval(pollTimer.current);
      clearTimeout(toastTimer.current);
    };
  }, []);

  const contractId = contract?.id;
  const weekId = contract?.current_week_id;
  const followedId = useRef(contractId);
  followedId.current = contractId;

  const loadWeek = useCallback(() => {
    if (contractId === undefined) return;
    command_api.weekTotals(contractId).then(
      (totals) => {
        if (shownRef.current && followedId.current === contractId) setWeek(totals);
      },
      () => {},
    );
  }, [contractId]);

  useEffect(() => {
    loadWeek();
  }, [loadWeek, weekId, refreshKey]);

  useEffect(() => {
    if (contractId === undefined) return undefined;
    return listen_rt_event((event) => {
      const action = event_action(event);
      if (action === "__reconnected") {
        loadWeek();
        return;
      }
      if (event_contract_id(event) === "" || event_contract_id(event) !== contractId) return;
      if (action === "time_logged") setWeek((totals) => (totals ? apply_time_logged(totals, event) : totals));
      else if (action === "hourly_hours_decided")
        setWeek((totals) => (totals ? apply_hours_decided(totals, event) : totals));
    });
  }, [contractId, loadWeek]);

  const stop = (answeredIdle: boolean) => {
    command_api.stopTracking().then(
      () => onStopped(answeredIdle),
      () => {},
    );
  };
  const keep = () => {
    command_api
      .keepIdleTime()
      .catch(() => {})
      .then(() => stop(true));
  };
  const discard = () => {
    command_api
      .discardIdleTime()
      .catch(() => {})
      .then(() => stop(true));
  };
  // Screenshots whose delete is on its way: a press on their "×" meanwhile sends nothing more.
  const deleting = useRef(new Set<string>());
  const deleteShot = useCallback((clientId: string) => {
    if (deleting.current.has(clientId)) return;
    deleting.current.add(clientId);
    command_api
      .deletePending(clientId)
      .then(
        () => setShots((list) => list.filter((shot) => shot.client_id !== clientId)),
        () => {},
      )
      .finally(() => deleting.current.delete(clientId));
  }, []);

  const status = drawn?.status ?? null;
  const manualAllowed = manual_time_allowed(contract);
  const queued = status?.queued ?? 0;
  const activity = status?.current_activity_pct ?? 0;
  const warning = idle_warning(status?.idle_seconds ?? 0, idleTimeout, dialogShown);
  const note = sync_note(status, contract);
  const lastShot = status?.last_screenshot_at ?? "";

  return (
    <>
      {dialogShown && (
        <IdleDialog
          idleSecs={status?.idle_pending_secs ? status.idle_pending_secs : idleTimeout}
          manualAllowed={manualAllowed}
          onKeep={keep}
          onDiscard={discard}
        />
      )}
      <div className="toast-slot">
        {toastShown && (
          <div className="toast" role="status">
            📸 Screenshot captured
          </div>
        )}
      </div>
      <div className="pane" inert={dialogShown}>
        {contract && <TrackingHead contract={contract} queued={queued} />}
        <div className="clock-block">
          <Clock ref={clock} seconds={status?.seconds_elapsed ?? 0} />
          <div className="small muted">this session</div>
        </div>
        {warning && (
          <div className="banner warn small" role="status">
            {"No activity for " +
              format_idle(warning.idle) +
              " — tracking auto-stops in " +
              format_idle(warning.left) +
              " if you stay idle. Idle time isn’t counted."}
          </div>
        )}
        <ActivityMeter activity={activity} />
        <StatGrid
          queued={queued}
          lastShot={lastShot === "" ? "—" : format_time_of_day(lastShot)}
          synced={drawn?.synced ?? "—"}
        />
        {week && <WeekCard totals={week} />}
        <RecentShots shots={shots} onDelete={deleteShot} />
        {note && note.kind === "muted" && <div className="small muted centered">{note.text}</div>}
        {note && note.kind === "warn" && <div className="banner warn small">{note.text}</div>}
        <button type="button" className="btn danger" onClick={() => stop(false)}>
          Stop tracking
        </button>
      </div>
    </>
  );
}
