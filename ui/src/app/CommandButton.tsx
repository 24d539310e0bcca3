// The one button for an action that waits on a command: it keeps the keyboard focus while the
// command runs, and hands it on when the answer takes the button away.

import type { JSX } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { focusLost, returnFocus } from './hooks';

export type Successor = () => HTMLElement | null | undefined;

type Props = Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'disabled' | 'onClick'> & {
  /** Its command runs: shown and read as disabled, presses ignored. */
  busy: boolean;
  /** Disabled for a reason other than a running command. */
  disabled?: boolean;
  onClick: () => void;
  /**
   * Takes the focus when the button goes away holding it; the current section's entry when
   * this names nothing.
   */
  successor?: Successor;
};

/**
 * A busy button is aria-disabled rather than disabled: the engines move the focus off a disabled
 * element to the page's body, where the next key press goes nowhere and a screen reader starts
 * over at the top.
 */
export function CommandButton({ busy, disabled = false, onClick, successor, ...rest }: Props) {
  const self = useRef<HTMLButtonElement>(null);
  const next = useRef(successor);
  next.current = successor;
  useLayoutEffect(
    () => () => {
      // Runs before the element leaves the document, while it may still hold the focus.
      if (self.current === null || document.activeElement !== self.current) return;
      setTimeout(() => {
        if (focusLost()) returnFocus(null, next.current);
      }, 0);
    },
    [],
  );
  return (
    <button
      {...rest}
      ref={self}
      disabled={disabled}
      aria-disabled={busy && !disabled ? 'true' : undefined}
      onClick={() => {
        if (!busy) onClick();
      }}
    />
  );
}
