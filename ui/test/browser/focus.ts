// Where the focus lands after each action done by keyboard: one table, run by chromium and by
// WebKitGTK. Each step puts the focus on a control (found in the page by its text) and presses
// Enter on it, as a keyboard user does.

import type { CommandName } from '../../src/bridge/commands';
import type { FakeState } from '../../src/dev/fakeHost';
import { iso } from '../../src/dev/fixtures';
import { catalogue } from './catalogue';
import { everyday, meeting } from './screens';
import { minutes, T0 } from './harness';
import { recordingNow, state } from './states';

/** A control to press: a button by its text (inside the row with `row` as title), or a row. */
export interface Press {
  button?: string;
  row?: string;
}

export interface FocusCase {
  action: string;
  state: FakeState;
  /** Pressed in turn; the focus is checked after the last. */
  steps: Press[];
  /** The focused element as `describeFocus` tells it. */
  lands: string;
}

const withCatalogue = (s: FakeState): FakeState => {
  s.recordings.recordings = [...s.recordings.recordings, ...catalogue()];
  return s;
};

const failedMeeting = () =>
  everyday(
    meeting(3, {
      processing: { kind: 'failed', at: 'transcribing', retryAt: iso(T0 + minutes(60)), reason: 'upload refused', attempts: 2 },
    }),
  );

export const title = 'Quarterly planning with the whole product and design group';

export const focusCases: FocusCase[] = [
  {
    action: "Don't process in a row",
    state: withCatalogue(state()),
    steps: [{ button: 'Recordings' }, { row: title, button: "Don't process" }],
    lands: `row: ${title}`,
  },
  {
    action: 'Transcribe in a row',
    state: withCatalogue(state()),
    steps: [{ button: 'Recordings' }, { row: 'Board meeting', button: 'Transcribe' }],
    lands: 'row: Board meeting',
  },
  {
    action: 'Retry in a row',
    state: withCatalogue(state()),
    steps: [{ button: 'Recordings' }, { row: 'Retro', button: 'Retry' }],
    lands: 'row: Retro',
  },
  {
    action: 'Enter on a row',
    state: everyday(),
    steps: [{ button: 'Recordings' }, { row: title }],
    lands: `heading: ${title}`,
  },
  {
    action: 'Back',
    state: everyday(),
    steps: [{ button: 'Recordings' }, { row: title }, { button: 'Back to Recordings' }],
    lands: `row: ${title}`,
  },
  {
    action: 'Retry on the failed strip',
    state: failedMeeting(),
    steps: [{ button: 'Recordings' }, { row: title }, { button: 'Retry' }],
    lands: 'strip: Queued for transcription.',
  },
  {
    action: "Don't process on the failed strip",
    state: failedMeeting(),
    steps: [{ button: 'Recordings' }, { row: title }, { button: "Don't process" }],
    lands: 'strip: Not processed.',
  },
  {
    action: 'Stop',
    state: state(recordingNow),
    steps: [{ button: 'Stop' }],
    lands: 'button: Upcoming',
  },
  {
    action: 'Sign Out in Settings',
    state: state(),
    steps: [{ button: 'Settings' }, { button: 'Sign Out' }],
    lands: 'button: Sign In…',
  },
  {
    action: 'Fix…',
    state: state({}, { microphone: 'denied' }),
    steps: [{ button: 'Fix…' }],
    lands: 'heading: Qovmark needs attention',
  },
  {
    action: 'Continue on Ready',
    state: state({ setupComplete: false }),
    steps: [{ button: 'Continue' }],
    lands: 'heading: Upcoming',
  },
];

/**
 * A control whose command is held: the focus while the answer is awaited, and after it. The page
 * runs as the Linux program's, with Chromium found, whose labels the actions have.
 */
export interface HeldCase {
  action: string;
  state: FakeState;
  /** Pressed with Enter before the control. */
  steps: Press[];
  control: Press;
  /** The key that presses the control: Enter for buttons, Space for switches. */
  key: 'Enter' | ' ';
  hold: CommandName;
  during: string;
  lands: string;
}

export const heldCases: HeldCase[] = [
  {
    action: 'Open at login',
    state: state(),
    steps: [{ button: 'Settings' }],
    control: { button: 'Open at login' },
    key: ' ',
    hold: 'set_open_at_login',
    during: 'button: Open at login',
    lands: 'button: Open at login',
  },
  {
    action: 'Record Slack huddles',
    state: state(),
    steps: [{ button: 'Settings' }],
    control: { button: 'Record Slack huddles' },
    key: ' ',
    hold: 'set_record_unscheduled',
    during: 'button: Record Slack huddles',
    lands: 'button: Record Slack huddles',
  },
  {
    action: 'a permission in Set up',
    state: state({}, { microphone: 'denied', accessibility: 'denied' }),
    steps: [{ button: 'Fix…' }],
    control: { button: 'Open Settings…' },
    key: 'Enter',
    hold: 'request_permission',
    during: 'button: Open Settings…',
    // The microphone is granted: the next step's action.
    lands: 'button: Turn On',
  },
  {
    action: 'the last permission in Set up',
    state: state({ setupComplete: false }, { chromeAutomation: 'denied' }),
    steps: [],
    control: { button: 'Open Settings…' },
    key: 'Enter',
    hold: 'request_permission',
    during: 'button: Open Settings…',
    lands: 'button: Continue',
  },
  {
    action: "Don't process in a row",
    state: withCatalogue(state()),
    steps: [{ button: 'Recordings' }],
    control: { row: title, button: "Don't process" },
    key: 'Enter',
    hold: 'skip_processing',
    during: "button: Don't process",
    lands: `row: ${title}`,
  },
  {
    action: 'Retry on the failed strip',
    state: failedMeeting(),
    steps: [{ button: 'Recordings' }, { row: title }],
    control: { button: 'Retry' },
    key: 'Enter',
    hold: 'transcribe',
    during: 'button: Retry',
    lands: 'strip: Queued for transcription.',
  },
  {
    action: 'Stop',
    state: state(recordingNow),
    steps: [],
    control: { button: 'Stop' },
    key: 'Enter',
    hold: 'stop_recording',
    during: 'button: Stopping…',
    lands: 'button: Upcoming',
  },
];

/** In the page: puts the focus on the control; false while it is not there yet. */
export function focusControl(press: Press): boolean {
  let scope: ParentNode = document;
  if (press.row !== undefined) {
    const row = [...document.querySelectorAll('tr[data-status]')].find((r) => r.querySelector('.t')?.textContent === press.row);
    if (!row) return false;
    if (press.button === undefined) {
      (row as HTMLElement).focus();
      return document.activeElement === row;
    }
    scope = row;
  }
  const buttons = [...scope.querySelectorAll<HTMLButtonElement>('button:not(:disabled)')];
  const button = buttons.find((b) => b.textContent?.trim() === press.button || b.getAttribute('aria-label') === press.button);
  if (!button) return false;
  button.focus();
  return document.activeElement === button;
}

/** In the page: the focused element, as the table says it. */
export function describeFocus(): string {
  const e = document.activeElement;
  if (!e || e === document.body || !e.isConnected) return 'body';
  if (e.matches('tr[data-status]')) return `row: ${e.querySelector('.t')?.textContent}`;
  if (e.matches('h1')) return `heading: ${e.textContent?.trim()}`;
  if (e.matches('.strip')) return `strip: ${e.querySelector('b')?.textContent}`;
  if (e.matches('[data-account]')) return `account: ${e.querySelector('.row-title')?.textContent}`;
  return `${e.tagName.toLowerCase()}: ${(e.getAttribute('aria-label') ?? e.textContent ?? '').trim()}`;
}
