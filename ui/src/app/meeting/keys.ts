// Keys on the meeting page: Space plays and pauses unless a control takes it.

import { useEffect } from 'preact/hooks';

/** Whether the key's target keeps its keys to itself. */
export function ownsKeys(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.matches('input, textarea, select, button') || target.isContentEditable;
}

/** Space plays and pauses from anywhere that does not take the key itself. */
export function useSpaceToggle(toggle: () => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== ' ' || ownsKeys(e.target)) return;
      e.preventDefault();
      toggle();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [toggle]);
}
