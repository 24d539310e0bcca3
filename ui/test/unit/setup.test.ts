import { describe, expect, it } from 'vitest';
import { permissionRow, permissionRows } from '../../src/dev/fixtures';
import {
  activeStep,
  attentionLine,
  blockingSteps,
  gate,
  googleStep,
  meaningOf,
  permissionStep,
  readyToFinish,
  setupSteps,
  stepsLine,
  unreadableEffect,
} from '../../src/model/setup';
import type { Account, Grant } from '../../src/model/types';

const calendarWhy = 'Reads your calendar so it knows when a Zoom or Meet call starts.';

describe('the Google step', () => {
  it.each<[Account, object]>([
    ['signedIn', { done: true, detail: 'Signed in', label: 'Granted' }],
    ['signInAgain', { done: true, detail: 'Signed in', label: 'Granted' }],
    ['signingInAgain', { done: true, detail: 'Signed in', label: 'Granted' }],
    [
      'signingIn',
      {
        done: false,
        blocks: true,
        detail: calendarWhy,
        action: 'Signing In…',
        busy: true,
        hint: 'Finish signing in in your browser, then come back here.',
      },
    ],
    [
      'notConfigured',
      {
        done: false,
        blocks: false,
        detail: 'Google sign-in is not configured in this build.',
        action: null,
        busy: false,
        hint: '',
      },
    ],
    [
      'signedOut',
      {
        done: false,
        blocks: true,
        detail: calendarWhy,
        action: 'Sign In…',
        busy: false,
        hint: 'Your browser opens Google sign-in. Qovmark only reads calendar events.',
      },
    ],
  ])('for %s', (account, state) => {
    expect(googleStep(account)).toEqual({ key: 'google', title: 'Google account', state });
  });

  it('tells why the last sign-in failed while signed out', () => {
    const failed = googleStep('signedOut', 'the browser did not open');
    expect(failed.state).toMatchObject({ done: false, action: 'Sign In…' });
    expect(!failed.state.done && failed.state.hint).toBe('Sign-in did not finish: the browser did not open.');
    expect(googleStep('signingIn', 'the browser did not open').state).toEqual(googleStep('signingIn').state);
  });

  const locked = "the keyring is locked: unlock it in your desktop's keyring or password manager, or log out and in again";
  const lockedText =
    "Google sign-in cannot be read. The keyring is locked: unlock it in your desktop's keyring or password manager, or log out and in again.";
  const noService = 'no Secret Service runs on this desktop: install gnome-keyring, then log in again';

  it.each<[string, string, string]>([
    ['a locked keyring', locked, lockedText],
    [
      'no Secret Service',
      noService,
      'Google sign-in cannot be read. No Secret Service runs on this desktop: install gnome-keyring, then log in again.',
    ],
    ['a reason that ends its sentence', 'the keyring is gone.', 'Google sign-in cannot be read. The keyring is gone.'],
  ])('says why the kept sign-in could not be read: %s', (_name, reason, text) => {
    const step = googleStep('signedOut', null, reason);
    expect(step.state).toMatchObject({ done: false, blocks: true, action: 'Sign In…', hint: text, pill: 'Unreadable' });
    // What still happens, in place of "no meeting records": what was synced still records.
    expect(meaningOf(step)).toEqual({
      what: 'Google sign-in cannot be read.',
      effect: `${text.slice('Google sign-in cannot be read. '.length)} ${unreadableEffect}`,
    });
  });

  it('puts a later failed sign-in first, and says nothing of the keyring once signed in or signing in', () => {
    const failed = googleStep('signedOut', 'the browser did not open', locked);
    expect(!failed.state.done && failed.state.hint).toBe('Sign-in did not finish: the browser did not open.');
    expect(failed.what).toBe('Google sign-in cannot be read.');
    expect(googleStep('signedOut').state).not.toHaveProperty('pill');
    for (const account of ['signedIn', 'signingIn', 'notConfigured'] as const) {
      expect(googleStep(account, null, locked)).toEqual(googleStep(account));
    }
  });
});

describe('a permission step', () => {
  const row = (state: Grant) => permissionRow('microphone', state);

  const waiting = (blocks: boolean) => ({
    done: false,
    blocks,
    detail: 'Records your voice.',
    action: 'Allow…',
    busy: false,
    hint: 'Answer the question that comes up.',
  });

  it.each<[Grant, object]>([
    ['granted', { done: true, detail: 'Records your voice.', label: 'Granted' }],
    ['notInstalled', { done: true, detail: 'Records your voice.', label: 'Not needed' }],
    ['targetNotRunning', waiting(false)],
    ['denied', waiting(true)],
    ['notDetermined', waiting(true)],
  ])('for %s', (grant, state) => {
    expect(permissionStep(row(grant))).toEqual({ key: 'microphone', title: 'Microphone', state });
  });

  it('has no action and an empty hint when the row offers none', () => {
    const step = permissionStep({ ...row('denied'), action: null });
    expect(step.state).toMatchObject({ done: false, blocks: true, action: null, hint: '' });
  });
});

describe('steps, gate and finishing', () => {
  it('puts the Google step before the rows, in the rows order', () => {
    const rows = [...permissionRows()].reverse();
    expect(setupSteps('signedIn', rows).map((s) => s.key)).toEqual([
      'google',
      'chromeAutomation',
      'accessibility',
      'microphone',
      'screenRecording',
    ]);
  });

  it.each<[string, Account, Partial<Record<string, Grant>>, boolean, string, boolean]>([
    ['all granted on first run', 'signedIn', {}, false, 'firstRun', true],
    ['first run while signed out', 'signedOut', {}, false, 'firstRun', false],
    ['first run while signing in', 'signingIn', {}, false, 'firstRun', false],
    ['first run in a build without sign-in', 'notConfigured', {}, false, 'firstRun', true],
    ['first run with Chrome not running', 'signedIn', { chromeAutomation: 'targetNotRunning' }, false, 'firstRun', true],
    ['first run with Chrome not installed', 'signedIn', { chromeAutomation: 'notInstalled' }, false, 'firstRun', true],
    ['first run with the microphone undetermined', 'signedIn', { microphone: 'notDetermined' }, false, 'firstRun', false],
    ['after setup, all granted', 'signedIn', {}, true, 'ready', false],
    ['after setup, asked to sign in again', 'signInAgain', {}, true, 'ready', false],
    ['after setup, Chrome not running', 'signedIn', { chromeAutomation: 'targetNotRunning' }, true, 'ready', false],
    ['after setup, signed out', 'signedOut', {}, true, 'lost', false],
    ['after setup, accessibility denied', 'signedIn', { accessibility: 'denied' }, true, 'lost', false],
  ])('%s', (_name, account, grants, setupComplete, kind, finishable) => {
    const steps = setupSteps(account, permissionRows(grants));
    const g = gate(setupComplete, steps);
    expect(g.kind).toBe(kind);
    expect(readyToFinish(g, steps)).toBe(finishable);
  });

  it('lists the blocking steps as missing when lost', () => {
    const steps = setupSteps('signedOut', permissionRows({ microphone: 'denied', accessibility: 'targetNotRunning' }));
    const g = gate(true, steps);
    expect(g.kind === 'lost' && g.missing.map((s) => s.key)).toEqual(['google', 'microphone']);
    expect(blockingSteps(steps).map((s) => s.key)).toEqual(['google', 'microphone']);
    expect(g.kind === 'lost' && attentionLine(g.missing)).toBe(
      'You are signed out of Google. No meeting records until you sign in again. ' +
        'Microphone was turned off. Recordings fail until it is back on.',
    );
  });

  it('says in the attention line why the kept sign-in could not be read', () => {
    const reason = 'no Secret Service runs on this desktop: install gnome-keyring, then log in again';
    const g = gate(true, setupSteps('signedOut', permissionRows(), null, reason));
    expect(g.kind === 'lost' && attentionLine(g.missing)).toBe(
      'Google sign-in cannot be read. No Secret Service runs on this desktop: install gnome-keyring, ' +
        'then log in again. Meetings synced before still record; calendar sync and transcripts wait until ' +
        'Qovmark can read the sign-in, and resume by themselves.',
    );
  });
});

describe('the active step', () => {
  it('is the first step not done with an action that is not busy', () => {
    const rows = permissionRows({ microphone: 'denied', chromeAutomation: 'targetNotRunning' });
    expect(activeStep(setupSteps('signedOut', rows), false)?.key).toBe('google');
    expect(activeStep(setupSteps('signingIn', rows), false)?.key).toBe('microphone');
    expect(activeStep(setupSteps('notConfigured', rows), false)?.key).toBe('microphone');
    expect(activeStep(setupSteps('signedIn', permissionRows({ chromeAutomation: 'targetNotRunning' })), false)?.key).toBe(
      'chromeAutomation',
    );
  });

  it('is none while a permission request runs or when all is done', () => {
    expect(activeStep(setupSteps('signedOut', permissionRows()), true)).toBeUndefined();
    expect(activeStep(setupSteps('signedIn', permissionRows()), false)).toBeUndefined();
  });
});

describe('the steps line', () => {
  it.each([
    [0, 'No steps. Takes about a minute.'],
    [1, 'One step. Takes about a minute.'],
    [5, 'Five steps. Takes about a minute.'],
    [9, 'Nine steps. Takes about a minute.'],
    [12, '12 steps. Takes about a minute.'],
  ])('%s', (count, text) => {
    expect(stepsLine(count)).toBe(text);
  });
});
