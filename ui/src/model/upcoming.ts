// What the Upcoming screen derives from the recordings answer and the status document.

import { ago, durationClock, elapsedSeconds, permissionLabel } from './format';
import { anyLost } from './loss';
import { unreadableHeadline } from './setup';
import type { Account, LiveView, Lost, Plan, Status, UpcomingView } from './types';

/** Start order; RFC 3339 text in UTC sorts as time does. */
export function byStart(list: UpcomingView[]): UpcomingView[] {
  return [...list].sort((a, b) =>
    a.meeting.start < b.meeting.start ? -1 : a.meeting.start > b.meeting.start ? 1 : 0,
  );
}

/** `tokenUnreadable`: why the sign-in kept from an earlier run could not be read, if it could not. */
export function syncLine(
  account: Account,
  lastSynced: string | null,
  clock: number,
  tokenUnreadable: string | null = null,
): string {
  switch (account) {
    case 'signedIn':
    case 'signInAgain':
    case 'signingInAgain':
      return lastSynced === null
        ? 'Calendar not synced yet'
        : `Calendar synced ${ago(lastSynced, clock)}`;
    case 'signingIn':
      return 'Signing in…';
    case 'signedOut':
      // Said as the banner, the title bar and the menu say it: the user has not signed out.
      return tokenUnreadable ? unreadableHeadline : 'Not signed in';
    default:
      return 'Not signed in';
  }
}

export function watchNote(status: Status): string {
  const { before, afterStart } = status.watchWindow;
  const slack = status.recordUnscheduled.slack ? ' Slack huddles record too.' : '';
  return (
    `A meeting records when you join its Zoom or Meet call from ${before} min before to ` +
    `${afterStart} min after its start.${slack} Change the window in Settings.`
  );
}

/** Seconds a scheduled meeting has been recording, when its live entry says so. */
export function recordingElapsed(eventId: string, live: LiveView[], clock: number): number | null {
  const entry = live.find(
    (e) => 'scheduled' in e.id && e.id.scheduled === eventId && e.startedAt !== null,
  );
  return entry?.startedAt ? elapsedSeconds(entry.startedAt, clock) : null;
}

/** What a scheduled meeting's recording in progress has lost so far; null while nothing. */
export function recordingLost(eventId: string, live: LiveView[]): Lost | null {
  const entry = live.find((e) => 'scheduled' in e.id && e.id.scheduled === eventId);
  return entry && anyLost(entry.lost) ? entry.lost : null;
}

export type PillTone = 'neutral' | 'rec' | 'quiet' | 'warn';
export type DotKind = 'ok' | 'watch' | 'white';

export interface Pill {
  tone: PillTone;
  dot: DotKind | null;
  text: string;
}

/** `browser` names the browser of the automation permission where it is not Chrome (Linux). */
export function planPill(plan: Plan, elapsed: number | null, browser?: string): Pill {
  switch (plan.kind) {
    case 'willRecord':
      return { tone: 'neutral', dot: 'ok', text: 'Will record' };
    case 'watching':
      return { tone: 'neutral', dot: 'watch', text: 'Watching' };
    case 'recording':
      return {
        tone: 'rec',
        dot: 'white',
        text: elapsed === null ? 'Recording' : `Recording · ${durationClock(elapsed)}`,
      };
    case 'saving':
      return { tone: 'rec', dot: null, text: 'Saving' };
    case 'missed':
      return { tone: 'quiet', dot: null, text: 'Not joined' };
    case 'failed':
      return { tone: 'warn', dot: null, text: 'Not recording' };
    case 'blocked':
      return {
        tone: 'quiet',
        dot: null,
        text:
          plan.permission === 'chromeAutomation' && browser
            ? `Needs ${browser} Automation`
            : `Needs ${permissionLabel(plan.permission)}`,
      };
  }
}

/** The status members whose change asks for the list again, as one comparable text. */
export function refreshKey(status: Status): string {
  // A recording's loss grows by the second while the machine is behind; the list cannot change by it.
  const live = status.live.map(({ lost: _lost, ...entry }) => entry);
  return JSON.stringify([status.activity, live, status.lastSynced, status.account]);
}
