import { useEffect, useRef } from "react";
import { format_idle } from "../logic/format";
import { Modal } from "./Modal";

interface Props {
  idleSecs: number;
  manualAllowed: boolean;
  onKeep: () => void;
  onDiscard: () => void;
}

/** Asks, after an idle stop, whether the idle stretch is kept as manual time or dropped. */
export function IdleDialog({ idleSecs, manualAllowed, onKeep, onDiscard }: Props) {
  const keepRef = useRef<HTMLButtonElement>(null);
  const discardRef = useRef<HTMLButtonElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const discardNow = useRef(onDiscard);
  discardNow.current = onDiscard;

  useEffect(() => {
    (manualAllowed ? keepRef.current : discardRef.current)?.focus();
  }, [manualAllowed]);

  // The keys are read on the document, since a click on the backdrop or the text leaves focus on
  // the page's body, outside the dialog. Escape discards; Tab and Shift+Tab go round the dialog's
  // buttons from wherever focus is.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        discardNow.current();
        return;
      }
      if (event.key !== "Tab" || !cardRef.current) return;
      const buttons = Array.from(cardRef.current.querySelectorAll<HTMLButtonElement>("button:not([disabled])"));
      if (buttons.length === 0) return;
      const first = buttons[0];
      const last = buttons[buttons.length - 1];
      const inside = cardRef.current.contains(document.activeElement);
      if (event.shiftKey && (!inside || document.activeElement === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  return (
    <Modal>
      <div className="overlay">
        <div
          className="dialog"
          ref={cardRef}
          role="alertdialog"
          aria-modal="true"
          aria-labelledby="idle-title"
          aria-describedby="idle-text"
        >
          <div className="dialog-title" id="idle-title">
            {manualAllowed ? "You were away — keep this time?" : "You were away"}
          </div>
          <div className="dialog-text" id="idle-text">
            {"Tracking stopped after "}
            <b>{format_idle(idleSecs)}</b>
            {" with no keyboard or mouse activity. "}
            {manualAllowed
              ? "Were you still working (reading, a call, a video)? Keep it as manual time, or discard it."
              : "This engagement bills tracked time only, so idle time can’t be kept — it has no screenshot or activity behind it. Ask the buyer to allow manual time entry on the contract page if you need it."}
          </div>
          <div className="dialog-actions">
            <button type="button" className="btn ghost" ref={discardRef} onClick={onDiscard}>
              Discard
            </button>
            {manualAllowed && (
              <button type="button" className="btn primary" ref={keepRef} onClick={onKeep}>
                Keep this time
              </button>
            )}
          </div>
        </div>
      </div>
    </Modal>
  );
}
