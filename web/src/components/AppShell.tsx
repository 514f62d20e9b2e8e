import { useCallback, useEffect, useRef, useState } from "react";
import { command_api, error_text, type ContractSummary } from "../bridge";
import { use_contract_events } from "../hooks/use_contract_events";
import { expiry_notice } from "../logic/sign_in";
import { BrandMark } from "./BrandMark";
import { ContractPicker } from "./ContractPicker";
import { ModalHost } from "./Modal";
import { PairScreen } from "./PairScreen";
import { RefreshIcon } from "./RefreshIcon";
import { SignInBanner } from "./SignInBanner";
import { TrackingScreen } from "./TrackingScreen";

export type Screen = "loading" | "pair" | "pick" | "tracking";

export const BANNER_POLL_MS = 30_000;
export const REFRESH_TAIL_MS = 400;

/** The last `pairing_expired` and `pairing_expires_at`, with the expiry notice they gave when read. */
interface BannerValues {
  expired: boolean;
  expiresAt: string;
  notice: string | null;
}

const NO_BANNER: BannerValues = { expired: false, expiresAt: "", notice: null };

const same_banner = (a: BannerValues, b: BannerValues) =>
  a.expired === b.expired && a.expiresAt === b.expiresAt && a.notice === b.notice;

/** Asks for a permission only when the check says it is missing; nothing here holds the page up. */
async function ensure_permission(has: () => Promise<boolean>, request: () => Promise<boolean>) {
  try {
    if ((await has()) === false) await request();
  } catch {
    // The page works without an answer; the native side reports real capture problems itself.
  }
}

export function AppShell() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [error, setError] = useState("");
  const [contract, setContract] = useState<ContractSummary | null>(null);
  const [refreshKey, setRefreshKey] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const [banner, setBanner] = useState<BannerValues>(NO_BANNER);
  const [modalsOpen, setModalsOpen] = useState(0);
  // Set when tracking ended through the idle dialog, whose buttons took keyboard focus with them.
  const [pickerTakesFocus, setPickerTakesFocus] = useState(false);
  const refreshingRef = useRef(false);
  const tailTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Counts the moves the user made between screens (every boot sequence is one too). A boot
  // sequence waits on the native side, `list_contracts` for seconds at times; when the user has
  // moved on meanwhile, what it found describes a moment that has passed, and it leaves the
  // screen, the contract and the error banner to the user's move.
  const moves = useRef(0);

  const moveTo = useCallback((next: Screen) => {
    moves.current += 1;
    setScreen(next);
  }, []);

  const boot = useCallback(async () => {
    const move = ++moves.current;
    const current = () => moves.current === move;
    setPickerTakesFocus(false);
    try {
      const paired = await command_api.isPaired();
      if (!current()) return;
      if (paired !== true) {
        setScreen("pair");
        return;
      }
      const status = await command_api.status();
      if (!current()) return;
      if (status.tracking !== true) {
        setScreen("pick");
        return;
      }
      if (status.contract_id) {
        let running: ContractSummary | undefined;
        try {
          running = (await command_api.listContracts()).find((entry) => entry.id === status.contract_id);
        } catch {
          // The running session is still shown; only its contract details are missing.
        }
        if (!current()) return;
        if (running) setContract(running);
      }
      setScreen("tracking");
    } catch (failure) {
      if (!current()) return;
      setError(error_text(failure));
      setScreen("pair");
    }
  }, []);

  useEffect(() => {
    void boot();
    void (async () => {
      await ensure_permission(command_api.hasScreenPermission, command_api.requestScreenPermission);
      await ensure_permission(command_api.hasInputPermission, command_api.requestInputPermission);
    })();
    return () => clearTimeout(tailTimer.current);
  }, [boot]);

  // The sign-in banner follows `status` while a working screen is shown.
  useEffect(() => {
    if (screen !== "pick" && screen !== "tracking") return undefined;
    let shown = true;
    const poll = () => {
      command_api.status().then(
        (status) => {
          if (!shown) return;
          const expiresAt = status.pairing_expires_at ?? "";
          // The notice counts days from now, so the same expiry calls for a new text as days
          // pass: it is worked out at each poll and compared as it would be drawn. A poll that
          // changes nothing keeps the state as it is and so renders nothing: a new object would
          // render the whole app, the working screen included.
          const next = { expired: status.pairing_expired === true, expiresAt, notice: expiry_notice(expiresAt) };
          setBanner((drawn) => (same_banner(drawn, next) ? drawn : next));
        },
        () => {},
      );
    };
    poll();
    const timer = setInterval(poll, BANNER_POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, [screen]);

  use_contract_events(contract?.id, setContract);

  const refresh = async () => {
    if (refreshingRef.current) return;
    refreshingRef.current = true;
    setRefreshing(true);
    setError("");
    await boot();
    setRefreshKey((key) => key + 1);
    tailTimer.current = setTimeout(() => {
      refreshingRef.current = false;
      setRefreshing(false);
    }, REFRESH_TAIL_MS);
  };

  const signOut = () => {
    command_api.signOut().then(
      () => moveTo("pair"),
      () => {},
    );
  };

  const signInAgain = () => {
    command_api.signOut().then(
      () => {
        setBanner(NO_BANNER);
        moveTo("pair");
      },
      () => {},
    );
  };

  // An open modal (the idle dialog) holds the whole window: top bar, banners and screen.
  const holdWindow = useCallback(() => {
    setModalsOpen((count) => count + 1);
    return () => setModalsOpen((count) => count - 1);
  }, []);

  const working = screen === "pick" || screen === "tracking";

  return (
    <ModalHost.Provider value={holdWindow}>
      <div className="app" inert={modalsOpen > 0}>
        <header className="topbar">
          <div className="brand">
            <BrandMark size={20} />
            <span>
              {" Tallyfern "}
              <span className="brand-sub">Tracker</span>
            </span>
          </div>
          {working && (
            <nav className="topbar-actions" aria-label="Account">
              <button
                type="button"
                className="linkbtn"
                onClick={() => void refresh()}
                disabled={refreshing}
                aria-busy={refreshing}
                title="Re-check pairing and reload contracts, hours and sync status"
              >
                <RefreshIcon spinning={refreshing} />
                {refreshing ? "Refreshing…" : "Refresh"}
              </button>
              <button type="button" className="linkbtn" onClick={signOut}>
                Sign out
              </button>
            </nav>
          )}
        </header>
        {error !== "" && (
          <div className="banner error" role="alert">
            {error}
          </div>
        )}
        <SignInBanner expired={banner.expired} expiresAt={banner.expiresAt} onSignIn={signInAgain} />
        {screen === "loading" && <div className="pane center muted">Loading…</div>}
        {screen === "pair" && <PairScreen onPaired={() => void boot()} setError={setError} />}
        {screen === "pick" && (
          <ContractPicker
            onStart={(started) => {
              setContract(started);
              moveTo("tracking");
            }}
            setError={setError}
            refreshKey={refreshKey}
            takeFocus={pickerTakesFocus}
          />
        )}
        {screen === "tracking" && (
          <TrackingScreen
            contract={contract}
            onStopped={(answeredIdle) => {
              setPickerTakesFocus(answeredIdle);
              moveTo("pick");
            }}
            refreshKey={refreshKey}
          />
        )}
      </div>
    </ModalHost.Provider>
  );
}
