// The page's one contact with the program that hosts it. Nothing else touches window.qovmark.
//
// The host defines window.qovmark, a plain object the page may add to, before any script of
// the page runs, with:
//
//   window.qovmark.invoke(command: string, args: object): Promise<unknown>
//     Runs the named command with its argument object ({} when it takes none); commands.ts
//     maps each name to its arguments and reply. Resolves with the command's one JSON reply
//     (null included); rejects with the command's refusal, { message: string, code?: string },
//     where the code is one of commands.ts's errorCodes for a refusal the page acts on, or
//     with the error text alone, a string (an Error is read for its message).
//
//   window.qovmark.os: string                                                (optional)
//     "linux" from the Linux program, whose texts then name what a Linux user sees.
//
//   window.qovmark.browser: string | null                                    (optional)
//     The name of the browser whose tabs detection reads, as its user knows it ("Chromium"),
//     or null when none is installed.
//
//   window.qovmark.hour12: boolean                                           (optional)
//     Whether the desktop shows times on a 12-hour clock; the page's times follow it, as the
//     tray menu's do. Without it they follow the locale.
//   window.qovmark.tray: boolean                                            (optional)
//     Whether the desktop shows a system tray, where the program sits between windows; false
//     where it shows none, and the window opens at every start. Taken as true when absent.
//
//   window.qovmark.startDragging(): void                                     (optional)
//     Starts moving the window with the pointer; the page calls it when the primary button
//     goes down on a drag region (sidebar, header, title) outside a control.
//
// When a transport is made over the host (at load for the program's own page), the page sets:
//
//   window.qovmark.emit(name: string, payload: unknown): void
//     The host calls it once per event ("status", "navigate", "recordings-changed",
//     "meeting-changed") with the event's JSON payload, and skips the call while emit is not
//     set yet (the page still loading): the page asks for the status and the pending section
//     once it listens, so no such event matters.

import { errorCodes, type ErrorCode } from './commands';

export interface Host {
  invoke(command: string, args: object): Promise<unknown>;
  os?: string;
  browser?: string | null;
  hour12?: boolean;
  tray?: boolean;
  startDragging?: () => void;
  emit?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    qovmark?: Host;
  }
}

export type Unlisten = () => void;

/** How the bridge reaches the back end; the development module swaps in its own. */
export interface Transport {
  invoke(command: string, args: object): Promise<unknown>;
  /** Answers once the handler is registered, with the way to remove it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  startDragging(): void;
}

/** A command's refusal; the message is the back end's error text word for word. */
export class CommandError extends Error {
  override name = 'CommandError';

  constructor(
    message: string,
    /** Set for the refusals the page acts on, which it reads instead of the text. */
    readonly code: ErrorCode | null = null,
  ) {
    super(message);
  }
}

/** The code of a command's refusal, or null for any other failure. */
export function errorCode(reason: unknown): ErrorCode | null {
  return reason instanceof CommandError ? reason.code : null;
}

export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

function refusal(reason: unknown): CommandError {
  if (reason instanceof CommandError) return reason;
  if (typeof reason === 'object' && reason !== null && !(reason instanceof Error)) {
    const { message, code } = reason as { message?: unknown; code?: unknown };
    if (typeof message === 'string') {
      const known = errorCodes.find((c) => c === code) ?? null;
      return new CommandError(message, known);
    }
  }
  return new CommandError(errorText(reason));
}

/** A transport over a host object, which gets its emit from here. */
export function hostTransport(host: Host | undefined): Transport {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  if (host) {
    host.emit = (name, payload) => {
      // A copy, so a handler that unlistens does not disturb this delivery.
      for (const handler of [...(handlers.get(name) ?? [])]) {
        try {
          handler(payload);
        } catch (e) {
          console.error(`handler of "${name}" failed:`, e);
        }
      }
    };
  }
  return {
    async invoke(command, args) {
      if (!host) throw new CommandError('the page is not running inside Qovmark');
      try {
        return await host.invoke(command, args);
      } catch (e) {
        throw refusal(e);
      }
    },
    async listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      // A wrapper of its own, so the same handler listened twice is removed once per unlisten.
      const own = (payload: unknown) => handler(payload);
      set.add(own);
      return () => {
        set.delete(own);
      };
    },
    startDragging() {
      host?.startDragging?.();
    },
  };
}
