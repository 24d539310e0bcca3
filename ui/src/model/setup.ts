// First-run setup and its watch over lost permissions: the steps and the gate, derived from
// the account value, the setup flag and the permission rows.

import type { Account, Permission, PermissionRow } from './types';

export type StepKey = 'google' | Permission;

export type StepState =
  | { done: true; detail: string; label: string }
  | {
      done: false;
      blocks: boolean;
      detail: string;
      action: string | null;
      busy: boolean;
      hint: string;
      /** The badge, where "Missing" or "Turned off" would not be true. */
      pill?: string;
    };

export interface Step {
  key: StepKey;
  title: string;
  state: StepState;
  /** What is wrong, in place of the step's usual what-text when it is missing. */
  what?: string;
  /** What follows from it, in place of the step's usual effect-text. */
  effect?: string;
}

export type Gate = { kind: 'firstRun' } | { kind: 'lost'; missing: Step[] } | { kind: 'ready' };

function signInStep(action: string, busy: boolean, hint: string, pill?: string): Step {
  const detail = 'Reads your calendar so it knows when a Zoom or Meet call starts.';
  return {
    key: 'google',
    title: 'Google account',
    state: { done: false, blocks: true, detail, action, busy, hint, ...(pill && { pill }) },
  };
}

// The sign-in kept from an earlier run cannot be read (a locked keyring, no Secret Service):
// the account reads as signed out, but what was synced before stays and still records, and the
// program signs in by itself once it can read it. The tray and the window's subtitle say the
// same headline (app/account_texts.json).
export const unreadableHeadline = 'Google sign-in cannot be read';
export const unreadableEffect =
  'Meetings synced before still record; calendar sync and transcripts wait until Qovmark can read the sign-in, and resume by themselves.';

export const unreadablePill = 'Unreadable';

/** The keyring's words (`reason`) as a sentence. */
export function unreadableReason(reason: string): string {
  const sentence = reason.charAt(0).toUpperCase() + reason.slice(1);
  return `${sentence}${/[.!?]$/.test(sentence) ? '' : '.'}`;
}

/** The headline and why, for the Set up step. */
export function unreadableText(reason: string): string {
  return `${unreadableHeadline}. ${unreadableReason(reason)}`;
}

// `failure`: why the last sign-in failed, shown until another begins. `unreadable`: why the
// sign-in kept from an earlier run could not be read, said while signed out.
export function googleStep(account: Account, failure: string | null = null, unreadable: string | null = null): Step {
  switch (account) {
    case 'signedIn':
    case 'signInAgain':
    case 'signingInAgain':
      return {
        key: 'google',
        title: 'Google account',
        state: { done: true, detail: 'Signed in', label: 'Granted' },
      };
    case 'signingIn':
      return signInStep('Signing In…', true, 'Finish signing in in your browser, then come back here.');
    case 'notConfigured':
      return {
        key: 'google',
        title: 'Google account',
        state: {
          done: false,
          blocks: false,
          detail: 'Google sign-in is not configured in this build.',
          action: null,
          busy: false,
          hint: '',
        },
      };
    case 'signedOut':
    default: {
      const why = unreadable ? unreadableText(unreadable) : null;
      // Nothing was turned off: the sign-in is kept, only not readable now.
      const step = signInStep(
        'Sign In…',
        false,
        failure
          ? `Sign-in did not finish: ${failure}.`
          : (why ?? 'Your browser opens Google sign-in. Qovmark only reads calendar events.'),
        unreadable ? unreadablePill : undefined,
      );
      return unreadable
        ? { ...step, what: `${unreadableHeadline}.`, effect: `${unreadableReason(unreadable)} ${unreadableEffect}` }
        : step;
    }
  }
}

export function permissionStep(row: PermissionRow): Step {
  const base = { key: row.id, title: row.title };
  switch (row.state) {
    case 'granted':
      return { ...base, state: { done: true, detail: row.why, label: 'Granted' } };
    case 'notInstalled':
      return { ...base, state: { done: true, detail: row.why, label: 'Not needed' } };
    default:
      return {
        ...base,
        state: {
          done: false,
          // A target app that is not running blocks nothing; denied and undetermined do.
          blocks: row.state !== 'targetNotRunning',
          detail: row.why,
          action: row.action?.label ?? null,
          busy: false,
          hint: row.action?.hint ?? '',
        },
      };
  }
}

export function setupSteps(
  account: Account,
  rows: PermissionRow[],
  signInFailure: string | null = null,
  tokenUnreadable: string | null = null,
): Step[] {
  return [googleStep(account, signInFailure, tokenUnreadable), ...rows.map(permissionStep)];
}

export function blocks(step: Step): boolean {
  return !step.state.done && step.state.blocks;
}

export function blockingSteps(steps: Step[]): Step[] {
  return steps.filter(blocks);
}

/** The step whose action the page offers next; none while a permission request runs. */
export function activeStep(steps: Step[], requesting: boolean): Step | undefined {
  if (requesting) return undefined;
  return steps.find((s) => !s.state.done && s.state.action !== null && !s.state.busy);
}

export function gate(setupComplete: boolean, steps: Step[]): Gate {
  if (!setupComplete) return { kind: 'firstRun' };
  const missing = blockingSteps(steps);
  return missing.length > 0 ? { kind: 'lost', missing } : { kind: 'ready' };
}

export function readyToFinish(g: Gate, steps: Step[]): boolean {
  return g.kind === 'firstRun' && blockingSteps(steps).length === 0;
}

export const missingMeaning: Record<StepKey, { what: string; effect: string }> = {
  google: {
    what: 'You are signed out of Google.',
    effect: 'No meeting records until you sign in again.',
  },
  screenRecording: {
    what: 'Screen Recording was turned off.',
    effect: 'Recordings fail until it is back on.',
  },
  microphone: {
    what: 'Microphone was turned off.',
    effect: 'Recordings fail until it is back on.',
  },
  accessibility: {
    what: 'Accessibility was turned off.',
    effect: 'Meet calls are not detected until it is back on.',
  },
  chromeAutomation: {
    what: 'Automation for Google Chrome was turned off.',
    effect: 'Meet calls are not detected until it is back on.',
  },
};

/** `browser` names the browser whose automation this is (on Linux, the one found). */
export function meaningOf(
  step: Pick<Step, 'key' | 'what' | 'effect'>,
  browser = 'Google Chrome',
): { what: string; effect: string } {
  const { key } = step;
  const meaning = missingMeaning[key];
  // A permission this page does not know yet still gets a readable line.
  if (!meaning) return { what: step.what ?? `${key} was turned off.`, effect: step.effect ?? '' };
  if (step.what) return { what: step.what, effect: step.effect ?? meaning.effect };
  if (key === 'chromeAutomation') return { ...meaning, what: `Automation for ${browser} was turned off.` };
  return meaning;
}

const numberWords = ['No', 'One', 'Two', 'Three', 'Four', 'Five', 'Six', 'Seven', 'Eight', 'Nine'];

/** "Five steps. Takes about a minute." */
export function stepsLine(count: number): string {
  const words = numberWords[count] ?? String(count);
  return `${words} ${count === 1 ? 'step' : 'steps'}. Takes about a minute.`;
}

/** The header line while the gate is lost: every missing step's what and effect. */
export function attentionLine(missing: Step[], browser?: string): string {
  return missing
    .map((s) => {
      const m = meaningOf(s, browser);
      return m.effect ? `${m.what} ${m.effect}` : m.what;
    })
    .join(' ');
}
