// Where the focus lands after each action done by keyboard: one table, run by chromium and by
// WebKitGTK. Each step puts the focus on a control (found in the page by its text) and presses
// Enter on it, as a keyboard user does.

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

const title = 'Quarterly planning with the whole product and design group';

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
  return `${e.tagName.toLowerCase()}: ${(e.getAttribute('aria-label') ?? e.textContent ?? '').trim()}`;
}
