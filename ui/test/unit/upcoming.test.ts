import { describe, expect, it } from 'vitest';
import { meetingView, statusDoc, upcoming } from '../../src/dev/fixtures';
import type { Account, LiveView, Plan } from '../../src/model/types';
import {
  byStart,
  planPill,
  recordingElapsed,
  recordingLost,
  refreshKey,
  syncLine,
  watchNote,
} from '../../src/model/upcoming';

const clock = Date.UTC(2025, 2, 3, 15, 0, 0);

describe('the list', () => {
  it('is shown in start order whatever the answer order', () => {
    const list = [
      upcoming(meetingView('c', 'Late', Date.UTC(2025, 2, 3, 17)), { kind: 'willRecord' }),
      upcoming(meetingView('a', 'Early', Date.UTC(2025, 2, 3, 9)), { kind: 'missed' }),
      upcoming(meetingView('b', 'Noon', Date.UTC(2025, 2, 3, 12)), { kind: 'watching' }),
    ];
    expect(byStart(list).map((u) => u.meeting.eventId)).toEqual(['a', 'b', 'c']);
    expect(list[0]?.meeting.eventId).toBe('c');
  });
});

describe('the sync line', () => {
  it.each<[Account, string | null, string]>([
    ['signedIn', null, 'Calendar not synced yet'],
    ['signedIn', '2025-03-03T14:48:00Z', 'Calendar synced 12 min ago'],
    ['signInAgain', '2025-03-03T14:59:50Z', 'Calendar synced just now'],
    ['signingInAgain', '2025-03-03T12:00:00Z', 'Calendar synced 3 h ago'],
    ['signingIn', null, 'Signing in…'],
    ['signedOut', '2025-03-03T14:48:00Z', 'Not signed in'],
    ['notConfigured', null, 'Not signed in'],
  ])('for %s synced %s', (account, lastSynced, text) => {
    expect(syncLine(account, lastSynced, clock)).toBe(text);
  });

  it('says the kept sign-in cannot be read, not that the user is signed out', () => {
    const locked = 'the keyring is locked: unlock it in your desktop\'s keyring';
    expect(syncLine('signedOut', '2025-03-03T14:48:00Z', clock, locked)).toBe(
      'Google sign-in cannot be read',
    );
    expect(syncLine('signedIn', null, clock, null)).toBe('Calendar not synced yet');
  });
});

describe('the watch-window note', () => {
  it('names the window and Slack when it records', () => {
    expect(watchNote(statusDoc({ recordUnscheduled: { slack: true } }))).toBe(
      'A meeting records when you join its Zoom or Meet call from 5 min before to 15 min after ' +
        'its start. Slack huddles record too. Change the window in Settings.',
    );
    expect(watchNote(statusDoc({ watchWindow: { before: 0, afterStart: 180 } }))).toBe(
      'A meeting records when you join its Zoom or Meet call from 0 min before to 180 min after ' +
        'its start. Change the window in Settings.',
    );
  });
});

describe('the plan pill', () => {
  it.each<[Plan, number | null, object]>([
    [{ kind: 'willRecord' }, null, { tone: 'neutral', dot: 'ok', text: 'Will record' }],
    [{ kind: 'watching' }, null, { tone: 'neutral', dot: 'watch', text: 'Watching' }],
    [{ kind: 'recording' }, 90, { tone: 'rec', dot: 'white', text: 'Recording · 1:30' }],
    [{ kind: 'recording' }, null, { tone: 'rec', dot: 'white', text: 'Recording' }],
    [{ kind: 'saving' }, null, { tone: 'rec', dot: null, text: 'Saving' }],
    [{ kind: 'missed' }, null, { tone: 'quiet', dot: null, text: 'Not joined' }],
    [{ kind: 'blocked', permission: 'microphone' }, null, { tone: 'quiet', dot: null, text: 'Needs Microphone' }],
    [{ kind: 'blocked', permission: 'chromeAutomation' }, null, { tone: 'quiet', dot: null, text: 'Needs Chrome Automation' }],
    [{ kind: 'failed', reason: 'screen capture failed' }, null, { tone: 'warn', dot: null, text: 'Not recording' }],
  ])('%j', (plan, elapsed, pill) => {
    expect(planPill(plan, elapsed)).toEqual(pill);
  });

  it('names the browser found on Linux', () => {
    expect(planPill({ kind: 'blocked', permission: 'chromeAutomation' }, null, 'Chromium').text).toBe(
      'Needs Chromium Automation',
    );
    expect(planPill({ kind: 'blocked', permission: 'microphone' }, null, 'Chromium').text).toBe('Needs Microphone');
  });
});

describe('the elapsed time of a recording row', () => {
  const entry = (id: LiveView['id'], startedAt: string | null): LiveView => ({
    id,
    title: 'x',
    platform: 'zoom',
    startedAt,
  });

  it('comes from the live entry of the meeting', () => {
    const live = [
      entry({ scheduled: 'other' }, '2025-03-03T14:00:00Z'),
      entry({ scheduled: 'ev' }, '2025-03-03T14:58:30Z'),
    ];
    expect(recordingElapsed('ev', live, clock)).toBe(90);
  });

  it('is unknown without a matching recording entry', () => {
    expect(recordingElapsed('ev', [], clock)).toBeNull();
    expect(recordingElapsed('ev', [entry({ scheduled: 'ev' }, null)], clock)).toBeNull();
    expect(
      recordingElapsed('ev', [entry({ unscheduled: { platform: 'slack', startedAt: '2025-03-03T14:00:00Z' } }, '2025-03-03T14:00:00Z')], clock),
    ).toBeNull();
  });

  it('is never below zero', () => {
    expect(recordingElapsed('ev', [entry({ scheduled: 'ev' }, '2025-03-03T15:00:05Z')], clock)).toBe(0);
  });
});

describe('what asks for the list again', () => {
  it('is the activity, live list, last sync and account, not the cloud', () => {
    const base = statusDoc();
    expect(refreshKey({ ...base, cloud: 'offline', watchWindow: { before: 1, afterStart: 2 } })).toBe(
      refreshKey(base),
    );
    for (const patch of [
      { activity: { kind: 'watching' as const, meeting: meetingView('e', 't', clock) } },
      { live: [{ id: { scheduled: 'e' }, title: 't', platform: 'zoom' as const, startedAt: null }] },
      { lastSynced: '2025-03-03T14:00:00Z' },
      { account: 'signedOut' as const },
    ]) {
      expect(refreshKey({ ...base, ...patch })).not.toBe(refreshKey(base));
    }
  });

  it('is not a recording losing more time: the list cannot change by it', () => {
    const live = (lost: LiveView['lost']): LiveView[] => [
      { id: { scheduled: 'e' }, title: 't', platform: 'zoom', startedAt: '2025-03-03T14:00:00Z', lost },
    ];
    const base = statusDoc();
    expect(refreshKey({ ...base, live: live({ pictureSeconds: 4, soundSeconds: 0 }) })).toBe(
      refreshKey({ ...base, live: live(null) }),
    );
  });
});

describe('what a recording in progress has lost', () => {
  const entry = (id: LiveView['id'], lost: LiveView['lost']): LiveView => ({
    id,
    title: 'x',
    platform: 'zoom',
    startedAt: '2025-03-03T14:00:00Z',
    lost,
  });

  it.each([
    ['its own entry tells', [entry({ scheduled: 'ev' }, { pictureSeconds: 12, soundSeconds: 2 })], { pictureSeconds: 12, soundSeconds: 2 }],
    ['another meeting lost time', [entry({ scheduled: 'other' }, { pictureSeconds: 12, soundSeconds: 0 })], null],
    ['nothing lost yet', [entry({ scheduled: 'ev' }, { pictureSeconds: 0, soundSeconds: 0 })], null],
    ['an entry from before the loss was told', [entry({ scheduled: 'ev' }, undefined)], null],
  ])('%s', (_, live, expected) => {
    expect(recordingLost('ev', live)).toEqual(expected);
  });
});
