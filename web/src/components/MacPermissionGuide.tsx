interface Props {
  screenOn: boolean;
  inputOn: boolean;
  onInput: () => void;
  onScreen: () => void;
  onRestart: () => void;
}

/** The two macOS privacy switches the tracker needs, with a way to flip each. */
export function MacPermissionGuide({ screenOn, inputOn, onInput, onScreen, onRestart }: Props) {
  const bothOn = screenOn && inputOn;
  return (
    <>
      {bothOn ? (
        <div>
          <b>Both permissions are on ✓</b>
          {" — you’re all set."}
        </div>
      ) : (
        <div>
          {"macOS needs "}
          <b>two</b>
          {" permissions for the tracker to work. Click each button — it adds "}
          <b>Tallyfern - Time Tracking</b>
          {" to the macOS list and opens Settings — then flip the switch "}
          <b>on</b>
          {". "}
          <b>Both are required for your hours to log.</b>
        </div>
      )}
      <ol className="mac-steps">
        <li className="mac-step">
          <div className="mac-step-head">
            <div>
              <b>1. Input Monitoring</b>
              {" — detects your keyboard & mouse activity"}
              {inputOn && " · on ✓"}
            </div>
            <button type="button" className="btn ghost sm" onClick={onInput}>
              {inputOn ? "On ✓" : "Turn on"}
            </button>
          </div>
          <div className="small muted">Without this, typing isn’t counted and your time is dropped as “idle”.</div>
        </li>
        <li className="mac-step">
          <div className="mac-step-head">
            <div>
              <b>2. Screen Recording</b>
              {" — captures work-diary screenshots"}
              {screenOn && " · on ✓"}
            </div>
            <button type="button" className="btn ghost sm" onClick={onScreen}>
              {screenOn ? "On ✓" : "Turn on"}
            </button>
          </div>
          <div className="small muted">Without this, screenshots are blank (hours still log).</div>
        </li>
      </ol>
      {!bothOn && (
        <div className="restart">
          {"Already switched " +
            (screenOn ? "a permission" : "Screen Recording") +
            " on in Settings but it still shows “Turn on”? macOS only applies it after a restart — do it in one click:"}
          <div>
            <button type="button" className="btn primary sm" onClick={onRestart}>
              Restart tracker
            </button>
          </div>
        </div>
      )}
    </>
  );
}
