import { describe, expect, it } from 'vitest';
import { accountRow, exampleSpan, openAtLoginText, stepperValue } from '../../src/model/settings';
import type { Account } from '../../src/model/types';

describe('the minute stepper', () => {
  it.each<[string, number | null]>([
    ['75', 60],
    ['12.5', 13],
    ['12.49', 12],
    [' 7 ', 7],
    ['-3', 0],
    ['', null],
    ['   ', null],
    ['ten', null],
    ['5 min', null],
  ])('%j commits to %j between 0 and 60', (text, value) => {
    expect(stepperValue(text, 0, 60)).toBe(value);
  });
});

describe('the watch-window example', () => {
  it.each<[number, number, string]>([
    [5, 15, '9:55 to 10:15'],
    [0, 0, '10:00 to 10:00'],
    [60, 180, '9:00 to 13:00'],
    [1, 59, '9:59 to 10:59'],
  ])('%i before and %i after', (before, after, span) => {
    expect(exampleSpan(before, after)).toBe(span);
  });
});

describe('the open-at-login description', () => {
  it('names the menu bar, or the system tray on Windows', () => {
    expect(openAtLoginText('on', 'mac')).toBe('Starts hidden in the menu bar when you log in.');
    expect(openAtLoginText('off', 'win')).toBe('Starts hidden in the system tray when you log in.');
    expect(openAtLoginText('on', 'linux')).toBe('Starts hidden in the system tray when you log in.');
    // Where no tray shows the program, its window opens at login instead.
    expect(openAtLoginText('on', 'linux', false)).toBe(
      'Opens its window when you log in: this desktop shows no system tray.',
    );
    expect(openAtLoginText('off', 'linux', true)).toBe('Starts hidden in the system tray when you log in.');
    expect(openAtLoginText('needsApproval', 'linux', false)).toBe("Allow Qovmark in your desktop's startup applications.");
    expect(openAtLoginText('needsApproval', 'linux')).toBe("Allow Qovmark in your desktop's startup applications.");
    expect(openAtLoginText('unavailable', 'mac')).toBe('This build cannot open at login.');
    expect(openAtLoginText('needsApproval', 'mac')).toBe(
      'Allow Qovmark in System Settings > General > Login Items.',
    );
    expect(openAtLoginText(null, 'mac')).toBeNull();
  });
});

describe('the account row', () => {
  const clock = Date.UTC(2025, 2, 3, 15);
  const synced = '2025-03-03T14:48:00Z';
  it.each<[Account, string | null, object]>([
    ['signedIn', synced, { title: 'Signed in', description: 'Calendar synced 12 min ago', buttons: ['signOut'] }],
    ['signedIn', null, { title: 'Signed in', description: 'Calendar not synced yet', buttons: ['signOut'] }],
    ['signInAgain', synced, { title: 'Sign in again for cloud features', description: 'Calendar synced 12 min ago', buttons: ['signInAgain', 'signOut'] }],
    ['signingInAgain', null, { title: 'Signing in again', description: 'Finish signing in in your browser. Calendar not synced yet.', buttons: ['signOut'] }],
    ['signingIn', null, { title: 'Signing in', description: 'Finish signing in in your browser.', buttons: [] }],
    ['signedOut', null, { title: 'Not signed in', description: "Sign in to see and record your calendar's meetings.", buttons: ['signIn'] }],
    ['notConfigured', null, { title: 'Not available', description: 'Google sign-in is not configured in this build.', buttons: [] }],
  ])('%s, synced %s', (account, lastSynced, row) => {
    expect(accountRow(account, lastSynced, clock)).toEqual(row);
  });

  it('says why the kept sign-in could not be read while signed out', () => {
    const locked = "the keyring is locked: unlock it in your desktop's keyring or password manager, or log out and in again";
    expect(accountRow('signedOut', null, clock, locked)).toEqual({
      title: 'Google sign-in cannot be read',
      description:
        "The keyring is locked: unlock it in your desktop's keyring or password manager, or log out and in again. " +
        'Meetings synced before still record; calendar sync and transcripts wait until Qovmark can read the sign-in, and resume by themselves.',
      buttons: ['signIn'],
    });
    expect(accountRow('signedIn', synced, clock, locked)).toEqual(accountRow('signedIn', synced, clock));
  });
});
