import { createContext, useContext, useLayoutEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";

/**
 * Lets an open modal hold the window behind it: calling the value marks the window inert and
 * gives back the call that lets it go. `AppShell` provides it around everything it shows.
 */
export const ModalHost = createContext<() => () => void>(() => () => {});

/**
 * Shows `children` outside the window's own tree (as the last child of the body) and keeps the
 * window inert while they are shown, so neither pointer nor keyboard reaches anything behind.
 */
export function Modal({ children }: { children: ReactNode }) {
  const hold = useContext(ModalHost);
  // Before paint, so no frame shows the window usable behind the overlay.
  useLayoutEffect(() => hold(), [hold]);
  return createPortal(children, document.body);
}
