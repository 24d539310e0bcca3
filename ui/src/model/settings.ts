// The Settings screen's rules: the minute stepper, the watch-window example and the account row.

import { ago } from './format';
import { unreadableEffect, unreadableHeadline, unreadableReason } from './setup';
import type { Account, OpenAtLogin } from './types';
import type { Os } from '../runtime';

/**
 * The value a stepper's text commits to: none when the text is no number (the field then shows
 * the current value again); else the nearest whole number, a half going up, held in the limits.
 */
export function stepperValue(text: string, min: number, max: number): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const n = Number(trimmed);
  if (!Number.isFinite(n)) return null;
  return Math.min(max, Math.max(min, Math.round(n)));
}

/** The time of day x minutes after 10:00, as the note's example writes it: 9:55, 10:15. */
export function exampleTime(offsetMinutes: number): string {
  const t = 600 + offsetMinutes;
  const hours = (((Math.floor(t / 60)) % 24) + 24) % 24;
  const minutes = ((t % 60) + 60) % 60;
  return `${hours}:${String(minutes).padStart(2, '0')}`;
}

export function exampleSpan(before: number, afterStart: number): string {
  return `${exampleTime(-before)} to ${exampleTime(afterStart)}`;
}

/** `tray`: whether the desktop shows a system tray; where it shows none the window opens instead. */
export function openAtLoginText(value: OpenAtLogin | null, os: Os, tray = true): string | null {
  switch (value) {
    case 'needsApproval':
      return os === 'linux'
        ? "Allow Qovmark in your desktop's startup applications."
        : 'Allow Qovmark in System Settings > General > Login Items.';
    case 'unavailable':
      return 'This build cannot open at login.';
    case 'on':
    case 'off':
      if (os !== 'mac' && !tray) {
        return 'Opens its window when you log in: this desktop shows no system tray.';
      }
      return `Starts hidden in the ${os === 'mac' ? 'menu bar' : 'system tray'} when you log in.`;
    default:
      return null;
  }
}

export type AccountButton = 'signIn' | 'signInAgain' | 'signOut';

export interface AccountRow {
  title: string;
  description: string;
  buttons: AccountButton[];
}

/** `unreadable`: why the sign-in kept from an earlier run could not be read (the keyring's words). */
export function accountRow(
  account: Account,
  lastSynced: string | null,
  clock: number,
  unreadable: string | null = null,
): AccountRow {
  const sync = lastSynced === null ? 'Calendar not synced yet' : `Calendar synced ${ago(lastSynced, clock)}`;
  switch (account) {
    case 'signedIn':
      return { title: 'Signed in', description: sync, buttons: ['signOut'] };
    case 'signInAgain':
      return {
        title: 'Sign in again for cloud features',
        description: sync,
        buttons: ['signInAgain', 'signOut'],
      };
    case 'signingInAgain':
      return {
        title: 'Signing in again',
        description: `Finish signing in in your browser. ${sync}.`,
        buttons: ['signOut'],
      };
    case 'signingIn':
      return { title: 'Signing in', description: 'Finish signing in in your browser.', buttons: [] };
    case 'notConfigured':
      return {
        title: 'Not available',
        description: 'Google sign-in is not configured in this build.',
        buttons: [],
      };
    case 'signedOut':
    default:
      if (unreadable)
        return {
          title: unreadableHeadline,
          description: `${unreadableReason(unreadable)} ${unreadableEffect}`,
          buttons: ['signIn'],
        };
      return {
        title: 'Not signed in',
        description: "Sign in to see and record your calendar's meetings.",
        buttons: ['signIn'],
      };
  }
}
