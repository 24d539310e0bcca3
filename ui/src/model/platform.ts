// What the page says on Linux where the macOS wording would mislead: the permission rows as a
// Linux desktop grants them (its own settings, the accessibility switch Qovmark turns on itself,
// the browser that was actually found) and the few texts that name the Mac.

import type { Os } from '../runtime';
import type { Step } from './setup';
import type { Grant, Permission, PermissionRow } from './types';

/** The browser named when the program found none: either would do. */
export const anyBrowser = 'Chrome or Chromium';

const openSettings = 'Open Settings…';

type Texts = {
  title: string;
  why: string;
  /** Label and hint by state; a state without an entry keeps what the program sent. */
  actions: Partial<Record<Grant, { label: string; hint: string }>>;
};

function linuxTexts(id: Permission, browser: string): Texts | null {
  switch (id) {
    case 'screenRecording': {
      // On Wayland the desktop's share dialog grants the screen; an X11 session never asks.
      const share = {
        label: 'Share Screen…',
        hint:
          'Your desktop asks which screen to share. Choose it and keep “Remember this selection” (GNOME) or ' +
          '“Allow restoring” (KDE) ticked, so that the desktop keeps the grant and does not ask at every call. ' +
          'Then come back here.',
      };
      return {
        title: 'Screen Recording',
        why: 'Captures the screen your desktop shares and the system audio you hear.',
        actions: {
          denied: share,
          targetNotRunning: share,
          notDetermined: { label: 'Allow', hint: 'Your desktop asks which screen to share. Choose it, then come back here.' },
        },
      };
    }
    case 'microphone':
      return {
        title: 'Microphone',
        why: 'Records your own voice in the call.',
        actions: {
          denied: {
            label: openSettings,
            hint: "Your desktop's sound settings open. Choose a microphone, then come back here.",
          },
          notDetermined: { label: 'Allow', hint: 'Qovmark uses the sound server’s default microphone.' },
        },
      };
    case 'accessibility': {
      const turnOn = {
        label: 'Turn On',
        hint: "Qovmark turns on your desktop's accessibility support. If it cannot, the accessibility settings open.",
      };
      return {
        title: 'Accessibility',
        why: 'Sees when Meet shows its Leave call button, which marks the join.',
        actions: { denied: turnOn, targetNotRunning: turnOn, notDetermined: turnOn },
      };
    }
    case 'chromeAutomation':
      return {
        title: `Automation for ${browser}`,
        why: `Reads the open Meet tabs of every ${browser} window, X11 or Wayland, through accessibility, so it records only scheduled calls.`,
        actions: {
          denied: {
            label: openSettings,
            hint: `${browser} shows its tabs through accessibility. Turn it on in your desktop's settings, then come back here.`,
          },
          notDetermined: { label: 'Allow', hint: `${browser} opens if it is not running. Then come back here.` },
          targetNotRunning: { label: 'Allow', hint: `${browser} is not running. Allow opens it in the background.` },
        },
      };
    default:
      return null;
  }
}

/** The rows in the words a Linux user needs; the states and which rows act stay the program's. */
export function linuxRows(rows: PermissionRow[], browser: string | null): PermissionRow[] {
  const name = browser ?? anyBrowser;
  return rows.map((row) => {
    const texts = linuxTexts(row.id, name);
    if (!texts) return row;
    const why =
      row.id === 'chromeAutomation' && row.state === 'notInstalled'
        ? 'Neither Google Chrome nor Chromium is installed. Needed only for Google Meet calls.'
        : texts.why;
    const action = row.action && (texts.actions[row.state] ?? row.action);
    return { ...row, title: texts.title, why, action };
  });
}

/**
 * The screen step right after Set up asked for a share that the desktop did not keep: shared
 * with "Remember this selection" unticked (the portal gave no grant to keep), or the dialog
 * closed. Said in place of "Screen Recording was turned off", with what to do.
 */
export function unkeptShare(step: Step): Step {
  if (step.key !== 'screenRecording' || step.state.done) return step;
  const what = 'Your desktop did not keep the screen share.';
  const effect =
    'Recordings fail until you share it again with “Remember this selection” (GNOME) or “Allow restoring” (KDE) ticked.';
  return { ...step, what, effect, state: { ...step.state, hint: `${what} ${effect}` } };
}

/** The rows as this platform words them: the program's own texts are the Mac's. */
export function platformRows(rows: PermissionRow[], os: Os, browser: string | null): PermissionRow[] {
  return os === 'linux' ? linuxRows(rows, browser) : rows;
}

/** The browser whose tabs detection reads, as this platform's texts name it. */
export function browserLabel(os: Os, browser: string | null): string {
  return os === 'linux' ? (browser ?? anyBrowser) : 'Google Chrome';
}

/** Where the video stays, in the cloud notice. */
export function computerName(os: Os): string {
  return os === 'linux' ? 'computer' : 'Mac';
}
