import { memo, useLayoutEffect, useRef } from "react";
import { format_clock } from "../logic/format";

/**
 * The session clock, the one thing on the tracking screen that changes every second.
 *
 * Its text node is replaced each second rather than edited in place: WebKitGTK keeps its display
 * link ticking for a while after a text node's data changes, which over a working day costs far
 * more than putting in a new text node. React would edit the node, so the text is set here.
 */
export const Clock = memo(function Clock({ seconds }: { seconds: number }) {
  const face = useRef<HTMLDivElement>(null);
  const text = format_clock(seconds);
  useLayoutEffect(() => {
    if (face.current) face.current.textContent = text;
  }, [text]);
  return <div ref={face} className="clock" role="timer" aria-label="Time tracked this session" />;
});
