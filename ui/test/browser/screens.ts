// Every screen with realistic data, reached as a user reaches it, for the checks that run on all
// of them (accessibility, fit).

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { meetingPage, recordingRow, segment } from '../../src/dev/fixtures';
import type { MeetingPage, Segment } from '../../src/model/types';
import { catalogue } from './catalogue';
import { minutes, type open, T0 } from './harness';
import { recordingNow, review, state } from './states';

type State = Parameters<typeof open>[1];

export const meetingId = '5f0c8e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6';

const sentences = [
  'Morning, shall we start with the release?',
  'Sure. The build went out last night and the crash rate is down.',
  'Good. Two fixes are left for today, both small.',
  'Then the planning for next quarter: I would keep the scope as it is.',
  'Agreed, but the onboarding flow needs another round of review.',
];

/** A two-speaker conversation of `count` lines, about six seconds apart. */
export function conversation(count: number): Segment[] {
  return Array.from({ length: count }, (_, i) =>
    segment(i, 1000 + i * 6000, [i % 3 === 0 ? 0 : 1, 0], sentences[i % sentences.length]!, i === 4),
  );
}

export function meeting(lines: number, patch: Partial<MeetingPage> = {}): MeetingPage {
  return meetingPage(meetingId, 'Quarterly planning with the whole product and design group', T0 - minutes(90), conversation(lines), {
    attendees: [
      { name: 'Ana Ruiz', email: 'ana.ruiz@example.com' },
      { name: 'Bo Lindqvist', email: 'bo@example.org' },
    ],
    media: { audio: '/media/none.m4a', video: '/media/none.mp4' },
    ...patch,
  });
}

/** The catalogue, the meeting above among its rows, and a live recording in the sidebar. */
export function everyday(page: MeetingPage = meeting(60)): State {
  const s = state(recordingNow);
  s.recordings.recordings = [
    recordingRow(meetingId, page.title, Date.parse(page.startedAt), { processing: page.processing }),
    ...catalogue(),
  ];
  s.meetings = { [meetingId]: page };
  return s;
}

/** During a meeting whose capture failed: the sidebar card and its Upcoming row say why. */
function notRecording(): State {
  const reason = 'the recording could not be written: No space left on device';
  const s = state({ activity: { kind: 'failed', session: { title: review.title, platform: review.platform }, reason } });
  s.recordings.upcoming = s.recordings.upcoming.map((u) =>
    u.meeting.eventId === review.eventId ? { ...u, plan: { kind: 'failed', reason } } : u,
  );
  return s;
}

export interface Screen {
  name: string;
  state: State;
  /** From the first screen the page shows to this one. */
  reach: (page: Page) => Promise<void>;
}

const section = (name: string) => async (page: Page) => {
  await page.getByRole('button', { name, exact: true }).click();
  await page.getByRole('heading', { name, level: 1 }).waitFor();
};

const openMeeting = async (page: Page) => {
  await section('Recordings')(page);
  await page.locator(`tr[data-status]`).first().dblclick();
  await page.locator('.block').first().waitFor();
};

export const screens: Screen[] = [
  { name: 'upcoming', state: everyday(), reach: section('Upcoming') },
  { name: 'recordings', state: everyday(), reach: section('Recordings') },
  { name: 'settings', state: everyday(), reach: section('Settings') },
  {
    name: 'settings, needing attention',
    state: state({}, { microphone: 'denied', chromeAutomation: 'denied' }),
    reach: section('Settings'),
  },
  {
    name: 'set up, first run',
    state: state(
      { setupComplete: false, account: 'signedOut', cloud: 'signedOut' },
      { screenRecording: 'denied', microphone: 'notDetermined', accessibility: 'denied', chromeAutomation: 'targetNotRunning' },
    ),
    reach: (page) => page.getByRole('heading', { name: 'Set up Qovmark' }).waitFor(),
  },
  {
    name: 'set up, ready',
    state: state({ setupComplete: false }),
    reach: (page) => page.getByRole('heading', { name: 'Ready' }).waitFor(),
  },
  {
    name: 'cloud notice',
    state: state({ cloud: 'noticePending' }),
    reach: (page) => page.getByRole('dialog', { name: 'Meetings are now transcribed' }).waitFor(),
  },
  { name: 'upcoming, a meeting not being recorded', state: notRecording(), reach: section('Upcoming') },
  { name: 'meeting', state: everyday(), reach: openMeeting },
  {
    name: 'meeting, time that could not be saved',
    state: everyday(meeting(60, { lost: { pictureSeconds: 41, soundSeconds: 3 } })),
    reach: openMeeting,
  },
  {
    name: 'meeting, renaming a speaker',
    state: everyday(),
    reach: async (page) => {
      await openMeeting(page);
      await page.locator('[data-segment="0"] .name').click();
      await page.getByRole('dialog', { name: 'Rename You' }).waitFor();
    },
  },
  {
    name: 'meeting, editing a line',
    state: everyday(),
    reach: async (page) => {
      await openMeeting(page);
      await page.locator('[data-segment="1"] .text').dblclick();
      await page.getByRole('textbox', { name: 'Line text' }).waitFor();
    },
  },
  {
    name: 'meeting, failed',
    state: everyday(
      meeting(0, {
        processing: { kind: 'failed', at: 'transcribing', retryAt: null, reason: 'upload refused', attempts: 3 },
        transcript: null,
      }),
    ),
    reach: async (page) => {
      await section('Recordings')(page);
      await page.locator('tr[data-status]').first().dblclick();
      await page.locator('.strip').waitFor();
    },
  },
  {
    name: 'meeting, gone',
    state: (() => {
      const s = everyday();
      s.meetings = {};
      return s;
    })(),
    reach: async (page) => {
      await section('Recordings')(page);
      await page.locator('tr[data-status]').first().dblclick();
      await page.getByText('This meeting is gone.').waitFor();
    },
  },
];

const axeSource = readFileSync(resolve(__dirname, '../../node_modules/axe-core/axe.min.js'), 'utf8');

export interface Violation {
  rule: string;
  impact: string | null;
  targets: string[];
}

/**
 * Rules left out, each with its reason. Everything else of WCAG 2.1 A and AA must pass.
 */
export const allowedRules: Record<string, string> = {
  // The hidden video box and the audio element keep their media elements in the document
  // while not shown; they carry no speech of their own (the transcript is the caption).
  'video-caption': 'the meeting video has no sound track of speech beside the transcript shown',
};

/** Runs axe-core in the page as it stands. */
export async function audit(page: Page): Promise<Violation[]> {
  // Colours as they rest, not halfway through a transition or a pulse.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  // Evaluated, not added as a script: the page's policy refuses inline scripts.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: unknown, o: unknown) => Promise<{ violations: { id: string; impact: string | null; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => ({ rule: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return violations.filter((v) => !(v.rule in allowedRules));
}
