import { memo, useCallback, useImperativeHandle, useLayoutEffect, useRef, type Ref } from "react";
import { format_clock } from "../logic/format";

/** Lets the screen move the clock on without rendering anything else. */
export interface ClockHandle {
  show(seconds: number): void;
}

/**
 * The session clock, the one thing on the tracking screen that changes every second.
 *
 * Its text node is replaced each second rather than edited in place: WebKitGTK keeps its display
 * link ticking for a while after a text node's data changes, which over a working day costs far
 * more than putting in a new text node. React would edit the node, so the text is set here, from
 * `seconds` when the screen renders and through `show` when only the clock has moved.
 */
export const Clock = memo(function Clock({ seconds, ref }: { seconds: number; ref?: Ref<ClockHandle> }) {
  const face = useRef<HTMLDivElement>(null);
  const show = useCallback((value: number) => {
    const text = format_clock(value);
    if (face.current && face.current.textContent !== text) face.current.textContent = text;
  }, []);
  useImperativeHandle(ref, () => ({ show }), [show]);
  useLayoutEffect(() => show(seconds), [show, seconds]);
  return <div ref={face} className="clock" role="timer" aria-label="Time tracked this session" />;
});
