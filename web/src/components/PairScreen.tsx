import { useEffect, useRef, useState } from "react";
import { command_api, error_text, open_url, read_clipboard_text } from "../bridge";
import {
  DEFAULT_WEB_ORIGIN,
  PRODUCTION_TOKEN_PREFIX,
  detect_platform,
  looks_like_device_token,
  web_origin_from_api_base,
} from "../logic/pairing";
import { MacPermissionGuide } from "./MacPermissionGuide";

export const PERMISSION_POLL_MS = 2_000;

const INPUT_MONITORING_SETTINGS = "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
const SCREEN_RECORDING_SETTINGS = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

interface Props {
  onPaired: () => void;
  setError: (text: string) => void;
}

export function PairScreen({ onPaired, setError }: Props) {
  const [token, setToken] = useState("");
  const [pairing, setPairing] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [webOrigin, setWebOrigin] = useState(DEFAULT_WEB_ORIGIN);
  const [found, setFound] = useState(false);
  const [platform] = useState(() => detect_platform());
  const [screenOn, setScreenOn] = useState<boolean | null>(null);
  const [inputOn, setInputOn] = useState<boolean | null>(null);
  const pairingRef = useRef(false);
  const shownRef = useRef(true);

  useEffect(() => {
    shownRef.current = true;
    return () => {
      shownRef.current = false;
    };
  }, []);

  // macOS grants both permissions in its own settings, so the guide follows them while shown.
  useEffect(() => {
    if (platform !== "macos") return undefined;
    const check = () => {
      command_api.hasScreenPermission().then(
        (on) => shownRef.current && setScreenOn(on),
        () => {},
      );
      command_api.hasInputPermission().then(
        (on) => shownRef.current && setInputOn(on),
        () => {},
      );
    };
    check();
    const timer = setInterval(check, PERMISSION_POLL_MS);
    window.addEventListener("focus", check);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", check);
    };
  }, [platform]);

  useEffect(() => {
    let shown = true;
    command_api.getSettings().then(
      (settings) => {
        const origin = web_origin_from_api_base(settings.api_base);
        if (shown && origin !== null) setWebOrigin(origin);
      },
      () => {},
    );
    read_clipboard_text().then(
      (text) => {
        if (shown && text !== "" && looks_like_device_token(text)) {
          setToken(text.trim());
          setFound(true);
        }
      },
      () => {},
    );
    return () => {
      shown = false;
    };
  }, []);

  const openLink = (url: string) => {
    open_url(url).catch((failure: unknown) =>
      setError("Couldn't open that link — open it manually. " + error_text(failure)),
    );
  };

  const paste = () => {
    read_clipboard_text().then(
      (text) => {
        if (text !== "") setToken(text.trim());
      },
      () => setError("Couldn't read the clipboard — paste with ⌘V instead."),
    );
  };

  const trimmed = token.trim();

  const requestInput = () => {
    command_api.requestInputPermission().then(
      (on) => {
        setInputOn(on);
        if (on === false) openLink(INPUT_MONITORING_SETTINGS);
      },
      (failure: unknown) => setError("Couldn't request input monitoring. " + error_text(failure)),
    );
  };

  const requestScreen = () => {
    command_api.requestScreenPermission().then(
      (on) => {
        setScreenOn(on);
        if (on === false) openLink(SCREEN_RECORDING_SETTINGS);
      },
      (failure: unknown) => setError("Couldn't request screen recording. " + error_text(failure)),
    );
  };

  const restart = () => {
    command_api.restartApp().catch(() => {});
  };

  const pair = async () => {
    if (pairingRef.current || trimmed === "") return;
    pairingRef.current = true;
    setPairing(true);
    setError("");
    try {
      await command_api.pair(trimmed);
      onPaired();
    } catch (failure) {
      setError("Pairing failed — check the token. " + error_text(failure));
    } finally {
      pairingRef.current = false;
      setPairing(false);
    }
  };

  return (
    <div className="pane">
      <div className="stack-6">
        <h2>Pair this device</h2>
        <div className="muted">Connect the tracker to your Tallyfern account — it takes a moment.</div>
      </div>
      <ol className="steps">
        <li className="step">
          <span className="badge" aria-hidden="true">
            1
          </span>
          <div className="step-body">
            <div className="step-title">Open Settings → Devices</div>
            <button type="button" className="btn ghost sm" onClick={() => openLink(webOrigin + "/settings")}>
              Open Settings → Devices ↗
            </button>
          </div>
        </li>
        <li className="step">
          <span className="badge" aria-hidden="true">
            2
          </span>
          <div className="step-body">
            <div className="step-title">Add a device &amp; copy the token</div>
            <div className="small muted">Under “Devices”, click “Add device”.</div>
          </div>
        </li>
        <li className="step">
          <span className="badge" aria-hidden="true">
            3
          </span>
          <div className="step-body">
            <label className="step-title" htmlFor="device-token">
              {"Paste it here "}
              {found && <span className="picked">· found on your clipboard</span>}
            </label>
            <textarea
              id="device-token"
              className="input mono"
              rows={2}
              spellCheck={false}
              autoComplete="off"
              placeholder={PRODUCTION_TOKEN_PREFIX + "_….…"}
              value={token}
              onChange={(event) => {
                setToken(event.target.value);
                setFound(false);
              }}
            />
            <button type="button" className="btn ghost sm" onClick={paste}>
              Paste from clipboard
            </button>
          </div>
        </li>
      </ol>
      <button type="button" className="btn primary" onClick={() => void pair()} disabled={pairing || trimmed === ""}>
        {pairing ? "Pairing…" : "Pair device"}
      </button>
      <div className="small muted centered">
        The token is stored privately on this device and can be revoked anytime from the web.
      </div>
      <button
        type="button"
        className="help-toggle"
        aria-expanded={helpOpen}
        aria-controls="permission-help"
        onClick={() => setHelpOpen((open) => !open)}
      >
        {"Permissions the tracker needs " + (helpOpen ? "▲" : "▼")}
      </button>
      {helpOpen && platform !== "other" && (
        <div className="help" id="permission-help">
          {platform === "windows" && <div>Windows needs no special permission — capture works out of the box.</div>}
          {platform === "linux" && (
            <div>Your desktop may prompt for screen-capture access (the portal) on the first screenshot — allow it.</div>
          )}
          {platform === "macos" && (
            <MacPermissionGuide
              screenOn={screenOn === true}
              inputOn={inputOn === true}
              onInput={requestInput}
              onScreen={requestScreen}
              onRestart={restart}
            />
          )}
        </div>
      )}
    </div>
  );
}
