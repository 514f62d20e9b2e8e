import { useEffect, useRef, useState } from "react";
import { command_api, error_text, listen_rt_event, type ContractSummary, type Settings } from "../bridge";
import { apply_contract_flag_event, event_action, event_contract_id } from "../logic/events";
import { format_money } from "../logic/format";
import { NO_NOTES, note_of, with_note, type NoteKind } from "../logic/contract_notes";
import { NONE_IN_FLIGHT, is_in_flight, with_in_flight, type RequestKind } from "../logic/requests_in_flight";
import { card_present, check_manual_time, manual_time_allowed, queued_minutes } from "../logic/manual_time";
import { Chip, OwnerChip } from "./ContractChips";

interface Props {
  onStart: (contract: ContractSummary) => void;
  setError: (text: string) => void;
  refreshKey: number;
  /** Whether the list, once drawn, takes keyboard focus (read when the picker is first shown). */
  takeFocus?: boolean;
}

const DEFAULT_MINUTES = "30";

/** The selection after a reload: kept while listed, else the first entry, else none. */
function reselect(selected: string, contracts: ContractSummary[]): string {
  if (contracts.some((contract) => contract.id === selected)) return selected;
  return contracts.length > 0 ? contracts[0].id : "";
}

export function ContractPicker({ onStart, setError, refreshKey, takeFocus = false }: Props) {
  const [contracts, setContracts] = useState<ContractSummary[] | null>(null);
  const [selectedId, setSelectedId] = useState("");
  const [memo, setMemo] = useState("");
  const [settings, setSettings] = useState<Settings | null>(null);
  const [notes, setNotes] = useState(NO_NOTES);
  const [inFlight, setInFlight] = useState(NONE_IN_FLIGHT);
  const [manualOpen, setManualOpen] = useState(false);
  const [minutesText, setMinutesText] = useState(DEFAULT_MINUTES);
  const [reason, setReason] = useState("");
  // Set while an add is on its way; the button keeps its look, it only sends nothing more.
  const adding = useRef(false);
  // The settings in force as last read or written, and the number of the latest write sent.
  const savedSettings = useRef<Settings | null>(null);
  const latestWrite = useRef(0);
  const setErrorRef = useRef(setError);
  setErrorRef.current = setError;
  const shownRef = useRef(true);
  const paneRef = useRef<HTMLDivElement>(null);
  const focusDue = useRef(takeFocus);

  const load = useRef(() => {
    command_api.listContracts().then(
      (list) => {
        if (!shownRef.current) return;
        const listed = Array.isArray(list) ? list : [];
        setContracts(listed);
        setSelectedId((selected) => reselect(selected, listed));
      },
      (failure: unknown) => {
        if (shownRef.current) setErrorRef.current(error_text(failure));
      },
    );
  }).current;

  useEffect(() => {
    shownRef.current = true;
    return () => {
      shownRef.current = false;
    };
  }, []);

  useEffect(() => {
    load();
  }, [refreshKey, load]);

  useEffect(
    () =>
      listen_rt_event((event) => {
        if (event_action(event) === "__reconnected") {
          load();
          return;
        }
        if (event_contract_id(event) === "") return;
        setContracts((list) => {
          if (list === null) return list;
          const updated = list.map((contract) => apply_contract_flag_event(contract, event));
          return updated.some((contract, index) => contract !== list[index]) ? updated : list;
        });
      }),
    [load],
  );

  // The list comes in after the picker is shown, so focus waits for it; a control the user went to
  // meanwhile keeps it.
  useEffect(() => {
    if (contracts === null || !focusDue.current) return;
    focusDue.current = false;
    if (document.activeElement !== null && document.activeElement !== document.body) return;
    paneRef.current?.querySelector<HTMLElement>("input:not(:disabled), button:not(:disabled)")?.focus();
  }, [contracts]);

  useEffect(() => {
    command_api.getSettings().then(
      (read) => {
        if (!shownRef.current) return;
        savedSettings.current = read;
        setSettings(read);
      },
      () => {},
    );
  }, []);

  const selected = contracts?.find((contract) => contract.id === selectedId);
  const setNote = (contractId: string, kind: NoteKind, text: string) =>
    setNotes((all) => with_note(all, contractId, kind, text));
  const cardNote = note_of(notes, selectedId, "card");
  const manualNote = note_of(notes, selectedId, "manual");
  const manualRequestNote = note_of(notes, selectedId, "manual_request");
  const setSending = (contractId: string, kind: RequestKind, on: boolean) =>
    setInFlight((all) => with_in_flight(all, contractId, kind, on));
  const cardSending = is_in_flight(inFlight, selectedId, "card");
  const manualSending = is_in_flight(inFlight, selectedId, "manual_request");
  const cardOk = card_present(selected);
  const manualOk = manual_time_allowed(selected);

  const flip = (key: "capture_screenshots" | "blur_screenshots", value: boolean) => {
    if (!settings) return;
    const copy = { ...settings, [key]: value };
    setSettings(copy);
    const write = ++latestWrite.current;
    // Writes are answered in the order sent. A failed one shows the settings in force again,
    // unless a later write, which carries the same change, is still on its way to decide.
    command_api.setSettings(copy).then(
      () => {
        savedSettings.current = copy;
      },
      () => {
        if (shownRef.current && write === latestWrite.current && savedSettings.current) {
          setSettings(savedSettings.current);
        }
      },
    );
  };

  const start = () => {
    if (!selected) return;
    const pressed = selected;
    command_api.startTracking(pressed.id, memo.trim()).then(
      () => onStart(pressed),
      (failure: unknown) => setError(error_text(failure)),
    );
  };

  const remindBuyer = () => {
    if (!selected || cardSending) return;
    const asked = selected.id;
    setSending(asked, "card", true);
    command_api
      .requestCard(asked)
      .then(
        () => setNote(asked, "card", "Sent — the buyer has been asked to add a payment method."),
        (failure: unknown) => setNote(asked, "card", error_text(failure)),
      )
      .finally(() => setSending(asked, "card", false));
  };

  const requestManualEntry = () => {
    if (!selected || manualSending) return;
    const asked = selected.id;
    setSending(asked, "manual_request", true);
    command_api
      .requestManualTrack(asked)
      .then(
        () =>
          setNote(
            asked,
            "manual_request",
            "Request sent — the buyer approves it on the contract page. Manual entry unlocks here the moment they do.",
          ),
        (failure: unknown) => setNote(asked, "manual_request", error_text(failure)),
      )
      .finally(() => setSending(asked, "manual_request", false));
  };

  const addManualTime = () => {
    if (adding.current) return;
    const pressedId = selectedId;
    const check = check_manual_time(selected, minutesText, reason);
    if (!check.ok) {
      setNote(pressedId, "manual", check.note);
      return;
    }
    adding.current = true;
    command_api
      .addManualTime(check.contract_id, check.minutes, check.reason)
      .then(
        (added) => {
          setNote(pressedId, "manual", `Added ${queued_minutes(added, check.minutes)} min — it will sync shortly.`);
          setReason("");
          setMinutesText(DEFAULT_MINUTES);
        },
        (failure: unknown) => setNote(pressedId, "manual", error_text(failure)),
      )
      .finally(() => {
        adding.current = false;
      });
  };

  if (contracts === null) return <div className="pane center muted">Loading contracts…</div>;

  if (contracts.length === 0) {
    return (
      <div className="pane">
        <h2>No active hourly contracts</h2>
        <div className="muted">
          Once a buyer starts an hourly engagement with you (and authorizes a card), it appears here to track against.
        </div>
      </div>
    );
  }

  return (
    <div className="pane" ref={paneRef}>
      <h2 id="pick-heading">What are you working on?</h2>
      <div className="list" role="radiogroup" aria-labelledby="pick-heading">
        {contracts.map((contract) => (
          <label key={contract.id} className={contract.id === selectedId ? "row on" : "row"}>
            <input
              type="radio"
              name="contract"
              value={contract.id}
              checked={contract.id === selectedId}
              onChange={() => setSelectedId(contract.id)}
            />
            <div className="row-body">
              <div className="row-title">{contract.title}</div>
              <div className="small muted">
                {format_money(contract.rate_cents, contract.currency) + "/hr"}
                {contract.weekly_hour_cap > 0 && " · " + contract.weekly_hour_cap + "h/wk cap"}
              </div>
              <div className="chips">
                <OwnerChip agencyName={contract.agency_name} />
                {contract.card_on_file !== true && (
                  <Chip
                    warn
                    title="The buyer hasn't added a payment method yet — tracked time can't bill until they do"
                  >
                    No card on file
                  </Chip>
                )}
                {contract.is_manual_track === false && (
                  <Chip title="This engagement bills tracked time only — hours can't be typed in by hand">
                    Tracked only
                  </Chip>
                )}
              </div>
            </div>
          </label>
        ))}
      </div>
      <input
        className="input"
        type="text"
        aria-label="Memo"
        placeholder="What are you doing? (memo, optional)"
        value={memo}
        onChange={(event) => setMemo(event.target.value)}
      />
      {settings && (
        <div className="toggles">
          <label className="toggle">
            <input
              type="checkbox"
              checked={settings.capture_screenshots}
              onChange={(event) => flip("capture_screenshots", event.target.checked)}
            />
            Capture screenshots
          </label>
          <label className={settings.capture_screenshots ? "toggle" : "toggle off"}>
            <input
              type="checkbox"
              checked={settings.blur_screenshots}
              disabled={!settings.capture_screenshots}
              onChange={(event) => flip("blur_screenshots", event.target.checked)}
            />
            Blur them (privacy)
          </label>
        </div>
      )}
      <button type="button" className="btn primary" onClick={start} disabled={!selected || !cardOk}>
        {cardOk ? "Start tracking" : "Waiting for the buyer's payment method"}
      </button>
      {selected && !cardOk && (
        <div className="banner warn small">
          <b>You can’t start yet.</b>
          {
            " The buyer hasn’t added a payment method, so any time tracked now could never be billed. Tracking switches on by itself the moment they add one — nothing is lost by waiting."
          }
          <div className="banner-action">
            <button type="button" className="btn ghost sm" onClick={remindBuyer} disabled={cardSending}>
              {cardSending ? "Sending…" : "Remind the buyer"}
            </button>
          </div>
          {cardNote !== "" && <div className="small muted note">{cardNote}</div>}
        </div>
      )}
      {selected && manualOk && (
        <>
          <button
            type="button"
            className="linkbtn centered-self"
            aria-expanded={manualOpen}
            onClick={() => setManualOpen((open) => !open)}
          >
            {manualOpen ? "− Hide manual time" : "＋ Add time manually"}
          </button>
          {manualOpen && (
            <div className="manual">
              <div className="manual-row">
                <input
                  className="input minutes"
                  type="number"
                  min={1}
                  inputMode="numeric"
                  aria-label="minutes"
                  value={minutesText}
                  onChange={(event) => setMinutesText(event.target.value)}
                />
                <span className="small muted">min</span>
                <input
                  className="input"
                  type="text"
                  aria-label="Reason"
                  placeholder="Reason (required)"
                  value={reason}
                  onChange={(event) => setReason(event.target.value)}
                />
              </div>
              <button
                type="button"
                className="btn ghost sm"
                onClick={(event) => {
                  // The first click of a double click adds the time and empties the reason; the
                  // second would put a complaint about the reason in place of the confirmation,
                  // and a user who believes it adds the time once more.
                  if (event.detail < 2) addManualTime();
                }}
                disabled={!cardOk}
              >
                Add to selected contract
              </button>
              {manualNote !== "" && (
                <div className="small note" role="status">
                  {manualNote}
                </div>
              )}
              <div className="small muted">
                {cardOk
                  ? "Manual time has no screenshot or activity, so it’s flagged for the buyer."
                  : "The buyer hasn’t added a payment method yet, so manual time can’t be billed. Use “Remind the buyer” above."}
              </div>
            </div>
          )}
        </>
      )}
      {selected && !manualOk && (
        <div className="centered tracked-only">
          <div>
            <b>Tracked time only.</b>
            {
              " This engagement can’t take hand-typed hours — use the timer above. If you need to enter time by hand (client calls, on-site work…), ask the buyer to allow it."
            }
          </div>
          <button type="button" className="btn ghost sm" onClick={requestManualEntry} disabled={manualSending}>
            {manualSending ? "Sending…" : "Request manual time entry"}
          </button>
          {manualRequestNote !== "" && <div className="small muted">{manualRequestNote}</div>}
        </div>
      )}
    </div>
  );
}
