import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { recordingRow } from '../../src/dev/fixtures';
import {
  blockerText,
  finalCodes,
  opens,
  processingCell,
  retryMayHelp,
  rowReason,
  searchRows,
  statusCell,
} from '../../src/model/recordings';
import type { Cloud, Processing, RecordingView } from '../../src/model/types';

type FailedCase = Extract<Processing, { kind: 'failed' }>;

const at = Date.UTC(2025, 2, 3, 15);

describe('the cloud blocker texts', () => {
  it.each<[Cloud, string | null]>([
    ['available', null],
    ['noticePending', 'Read the cloud notice first'],
    ['signedOut', 'Sign in to Google first'],
    ['signInAgain', 'Sign in again for cloud features'],
    ['otherDomain', 'Cloud features need a example.com account'],
    ['checking', 'Checking your Google account'],
    ['serviceOff', 'Cloud features are off'],
    ['offline', 'Waiting for a connection'],
    ['limitReached', "This month's cloud limit is reached"],
    ['dailyLimit', "Today's transcription limit is reached"],
  ])('%s', (cloud, text) => {
    expect(blockerText(cloud, 'example.com')).toBe(text);
  });
});

describe('search', () => {
  const rows = [
    recordingRow('a', 'Weekly sync', at),
    recordingRow('b', 'Board review', at - 1),
    recordingRow('c', 'weekly planning', at - 2),
  ];

  it('finds titles holding the trimmed text in any case, in the answer order', () => {
    expect(searchRows(rows, '  WEEKLY ').map((r) => r.id)).toEqual(['a', 'c']);
    expect(searchRows(rows, '   ')).toBe(rows);
    expect(searchRows(rows, 'standup')).toEqual([]);
  });
});

// The list the program's processing is checked against too.
const finals = JSON.parse(
  readFileSync(new URL('../../../core/final_failures.json', import.meta.url), 'utf8'),
) as { code: string; reason: string }[];

const failed = (
  retryAt: string | null,
  attempts = 2,
  reason = 'upload refused',
  code: string | null = null,
): Processing => ({
  kind: 'failed',
  at: 'transcribing',
  retryAt,
  reason,
  attempts,
  code,
});
const tooShort = 'the recording is shorter than 30 seconds';

describe('the failures the recording decides', () => {
  it('are the shared list, and only their codes take Retry away', () => {
    expect([...finalCodes]).toEqual(finals.map((f) => f.code));
    for (const { code, reason } of finals) {
      expect(retryMayHelp(failed(null, 0, reason, code) as FailedCase)).toBe(false);
      // The words alone decide nothing, nor does a code while a retry is due.
      expect(retryMayHelp(failed(null, 0, reason) as FailedCase)).toBe(true);
      expect(retryMayHelp(failed('2025-03-03T16:00:00Z', 0, reason, code) as FailedCase)).toBe(true);
    }
  });
});

describe('the processing display', () => {
  it.each<[string, Processing, Cloud, boolean, object]>([
    ['ready', { kind: 'ready' }, 'available', false, { pill: { tone: 'ok', text: 'Ready', spinner: false }, actions: [] }],
    ['queued, cloud available', { kind: 'queued' }, 'available', false, { marker: { kind: 'queued', label: 'Queued' }, actions: ['skip'], blocker: null }],
    ['queued while offline', { kind: 'queued' }, 'offline', false, { actions: ['skip'], blocker: 'Waiting for a connection' }],
    ['extracting', { kind: 'extracting' }, 'available', false, { pill: { tone: 'info', text: 'Extracting audio', spinner: true }, marker: null, actions: ['skip'] }],
    ['extracting, brief', { kind: 'extracting' }, 'available', true, { pill: null, marker: { kind: 'spinner', label: 'Extracting audio' }, actions: ['skip'] }],
    ['transcribing, brief', { kind: 'transcribing' }, 'available', true, { pill: null, marker: { kind: 'spinner', label: 'Transcribing' }, actions: [] }],
    ['failed for good', failed(null), 'available', false, { pill: { tone: 'fail', text: 'Failed', spinner: false }, actions: ['retry'], retryWarns: false }],
    ['failed, retrying later', failed('2025-03-03T16:00:00Z'), 'available', false, { actions: ['retry', 'skip'] }],
    ['failed, brief', failed(null), 'available', true, { pill: null, actions: ['retry'], retryWarns: true }],
    // Decided by the recording itself (too short, no audio): trying again cannot help.
    ['too short', failed(null, 0, tooShort, 'tooShort'), 'available', false, { pill: { tone: 'fail', text: 'Failed', spinner: false }, actions: [] }],
    // Brief, without the Retry that would show the failure, the pill does.
    ['too short, brief', failed(null, 0, tooShort, 'tooShort'), 'available', true, { pill: { tone: 'fail', text: 'Failed', spinner: false }, actions: [] }],
    // Failed at once, but the file may come back: Retry stays.
    ['file missing at the first try', failed(null, 0, 'the recording file is missing or was replaced'), 'available', false, { actions: ['retry'] }],
    // Waiting for the service is shown as the queue is, not as a failure.
    ['failed, waiting for the service', failed('2025-03-03T16:00:00Z'), 'offline', false, { pill: null, marker: { kind: 'queued', label: 'Waiting to upload' }, actions: ['retry', 'skip'], blocker: 'Waiting for a connection' }],
    ['failed, not retrying, offline', failed(null), 'offline', false, { pill: { tone: 'fail', text: 'Failed', spinner: false }, blocker: null }],
    ['not processed', { kind: 'notProcessed' }, 'available', false, { pill: null, marker: null, actions: ['transcribe'] }],
    ['skipped', { kind: 'skipped' }, 'offline', false, { actions: ['transcribe'], blocker: null }],
  ])('%s', (_name, processing, cloud, brief, expected) => {
    expect(processingCell(processing, cloud, brief)).toMatchObject(expected);
  });
});

describe('the status cell and opening', () => {
  const row = (patch: Partial<RecordingView>) => recordingRow('r', 'Sync', at, patch);

  it('shows only Failed for a failed recording or one without processing', () => {
    const missing = row({ status: { kind: 'failed', reason: 'Recording file is missing' }, processing: { kind: 'queued' } });
    const captureFailed = row({ id: 'failed:{"scheduled":"ev"}', status: { kind: 'failed', reason: 'no display to record' }, processing: null, path: null });
    expect(statusCell(missing, 'available')).toEqual({ kind: 'failed' });
    expect(statusCell(captureFailed, 'available')).toEqual({ kind: 'failed' });
    // A stored recording with a missing file has a page that says so; a failed capture has none.
    expect(opens(missing)).toBe(true);
    expect(opens(captureFailed)).toBe(false);
  });

  it('puts Incomplete before the brief display', () => {
    const cell = statusCell(row({ status: { kind: 'incomplete', reason: 'the app quit' }, processing: { kind: 'transcribing' } }), 'available');
    expect(cell).toMatchObject({ kind: 'processing', incomplete: true, cell: { marker: { kind: 'spinner', label: 'Transcribing' } } });
  });

  it('gives the row the cause as the meeting page words it, and a failure its reason', () => {
    const reason = 'Qovmark quit before the recording was saved';
    expect(rowReason(row({ status: { kind: 'incomplete', reason, cause: 'crash' } }))).toBe(
      'Qovmark stopped unexpectedly during the recording (a crash, or it was ended by force).',
    );
    expect(rowReason(row({ status: { kind: 'incomplete', reason } }))).toBe(`The recording stopped early: ${reason}.`);
    expect(rowReason(row({ status: { kind: 'failed', reason: 'no display to record' } }))).toBe('no display to record');
    expect(rowReason(row({}))).toBeUndefined();
  });
});
