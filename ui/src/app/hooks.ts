import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import { errorText } from '../bridge/native';

/** False once the component went away, so late answers are dropped. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/** What asks a refresh again after the first ask on show; each is optional. */
export interface RefreshOn {
  /** Every this many milliseconds while shown. */
  every?: number;
  /** Each time the window gets the focus. */
  focus?: boolean;
  /** Subscribes to a host event whose handler asks again; resolves to the unsubscribe. */
  event?: () => Promise<() => void>;
}

/**
 * Calls `ask` when the component shows and again on each trigger of `on`; a change of a value
 * in `restart` asks at once and starts the schedule over. `current` turns false once that
 * schedule ended, so an answer that comes too late can be dropped. The schedule reads `on`
 * when it starts: what `event` closes over belongs in `restart`.
 */
export function useRefresh(
  ask: (current: () => boolean) => unknown,
  on: RefreshOn,
  restart: readonly unknown[] = [],
): void {
  const latest = useRef(ask);
  latest.current = ask;
  const { every, focus = false, event } = on;
  useEffect(() => {
    let running = true;
    const current = () => running;
    // A tick finds the last answer still awaited: a slow host call is not asked again on top
    // of itself, so polls cannot take every command thread the host has.
    let awaited: Promise<unknown> | undefined;
    const again = () => {
      const asked = latest.current(current);
      if (!(asked instanceof Promise)) return;
      awaited = asked;
      const settled = () => {
        if (awaited === asked) awaited = undefined;
      };
      asked.then(settled, settled);
    };
    const tick = () => {
      if (awaited === undefined) again();
    };
    again();
    const timer = every === undefined ? undefined : setInterval(tick, every);
    const listening = event?.();
    if (focus) window.addEventListener('focus', again);
    return () => {
      running = false;
      clearInterval(timer);
      if (focus) window.removeEventListener('focus', again);
      void listening?.then((unlisten) => unlisten());
    };
  }, [every, focus, ...restart]);
}

const controls = 'button, a, input, textarea, select, [role="button"], [data-no-drag]';

/** Pressing on a drag region moves the window, unless the press is on a control. */
export function dragWindow(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(controls)) return;
  bridge.startDragging();
}

/**
 * Gives the focus back to `opener` when something that took it (an editor, a popover, a sheet)
 * closes; an opener that went away hands it to the current section's entry instead, never to
 * the page body.
 */
export function returnFocus(opener: Element | null, instead?: () => HTMLElement | null | undefined): void {
  const target =
    opener instanceof HTMLElement && opener.isConnected && opener !== document.body
      ? opener
      : (instead?.() ?? document.querySelector<HTMLElement>('.nav-item[aria-current="page"]'));
  target?.focus({ preventScroll: true });
}

/** Whether the focus is nowhere a user can see: on the body, or on an element that went away. */
export function focusLost(): boolean {
  const e = document.activeElement;
  return e === null || e === document.body || !e.isConnected;
}

/** Puts the focus on the shown page's heading when it was lost: a page opened by an action. */
export function focusPageHeading(): void {
  if (focusLost()) document.querySelector<HTMLElement>('main h1')?.focus({ preventScroll: true });
}

/** The same, once the closing has been rendered (the opener may only come back then). */
export function returnFocusLater(opener: Element | null, instead?: () => HTMLElement | null | undefined): void {
  setTimeout(() => returnFocus(opener, instead), 0);
}

const focusable =
  'button:not(:disabled), [href], input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex]:not([tabindex="-1"])';

/** Tab and Shift+Tab go round the controls inside `box` only (a modal dialog's). */
export function trapTab(event: KeyboardEvent, box: HTMLElement): void {
  if (event.key !== 'Tab') return;
  const inside = [...box.querySelectorAll<HTMLElement>(focusable)];
  event.preventDefault();
  if (inside.length === 0) return;
  const at = inside.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? inside.length - 1 : at - 1) : (at + 1) % inside.length;
  inside[next]!.focus();
}

/**
 * Why a file or folder could not be shown, and where it is: a Linux desktop may have no file
 * manager, and a button that does nothing would leave the user guessing. `where` is the next
 * step ("The file is in …").
 */
export function revealFailureText(manager: string, reason: unknown, where: string): string {
  const why = errorText(reason).replace(/[.!?]$/, '');
  return `Could not show it in ${manager}: ${why}. ${where}`;
}

/** The folder that holds `path`, as the page shows it. */
export function folderOf(path: string): string {
  const at = path.lastIndexOf('/');
  return at > 0 ? path.slice(0, at) : '/';
}

/**
 * A page's own message for a failed reveal, shown in place (the web engine's alert names the
 * page's address as its title): the text, and `reveal`, which runs a reveal and sets or clears it.
 */
export function useRevealFailure(
  manager: string,
): [string | null, (shown: Promise<unknown>, where: string) => void] {
  const [failure, setFailure] = useState<string | null>(null);
  const alive = useAlive();
  const reveal = useCallback(
    (shown: Promise<unknown>, where: string) => {
      shown.then(
        () => alive.current && setFailure(null),
        (reason: unknown) => alive.current && setFailure(revealFailureText(manager, reason, where)),
      );
    },
    [manager, alive],
  );
  return [failure, reveal];
}
