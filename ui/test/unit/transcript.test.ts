import { describe, expect, it } from 'vitest';
import { meetingPage, segment } from '../../src/dev/fixtures';
import type { Cloud, Processing, RecordingStatus } from '../../src/model/types';
import {
  attendeeTone,
  currentLine,
  displayName,
  editOutcome,
  emailLocal,
  initials,
  noTranscriptText,
  processingStrip,
  renameFooter,
  suggestions,
  tone,
  transcriptCounts,
  withLine,
  withSpeakerName,
} from '../../src/model/transcript';

const T0 = Date.UTC(2025, 2, 3, 15);

const lines = [
  segment(0, 0, [0, 0], 'Hello.'),
  segment(1, 4000, [1, 2], 'Hi there.'),
  segment(2, 8000, [0, 0], 'Shall we?'),
  segment(3, 12000, [1, 2], 'Yes.'),
  segment(4, 16000, [0, 0], 'Good.'),
];

describe('speakers', () => {
  it('counts lines and speakers, names and colours them by channel and index', () => {
    const page = meetingPage('r', 'Sync', T0, lines);
    const t = page.transcript!;
    expect(transcriptCounts(t.segments)).toBe('5 lines · 2 speakers');
    expect(transcriptCounts([lines[0]!])).toBe('1 line · 1 speaker');
    expect(displayName(t, { channel: 0, index: 0 })).toBe('You');
    expect(displayName(t, { channel: 1, index: 2 })).toBe('Speaker 3');
    expect(tone({ channel: 0, index: 3 })).toBe('you');
    expect([0, 1, 2, 3, 4].map((index) => tone({ channel: 1, index }))).toEqual(['s1', 's2', 's3', 's4', 's1']);
  });

  it('takes a stored name, and an attendee of that exact name takes its tone', () => {
    const page = withSpeakerName(meetingPage('r', 'Sync', T0, lines), { channel: 1, index: 2 }, 'Ana Ruiz');
    const t = page.transcript!;
    expect(displayName(t, { channel: 1, index: 2 })).toBe('Ana Ruiz');
    expect(attendeeTone(t, { name: 'Ana Ruiz', email: 'ana@example.com' })).toBe('s3');
    expect(attendeeTone(t, { name: 'ana ruiz', email: 'ana@example.com' })).toBeNull();
    expect(attendeeTone(t, { name: null, email: 'room@example.com' })).toBeNull();
    // A speaker the list does not hold yet is added; clearing gives the default name back.
    const added = withSpeakerName(page, { channel: 1, index: 7 }, 'Bo');
    expect(added.transcript!.speakers).toHaveLength(3);
    const cleared = withSpeakerName(page, { channel: 1, index: 2 }, null);
    expect(displayName(cleared.transcript!, { channel: 1, index: 2 })).toBe('Speaker 3');
  });

  it.each<[string, string]>([
    ['Ana María Ruiz', 'AM'],
    ['  ana  ', 'A'],
    ['émile zola', 'ÉZ'],
  ])('initials of %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe('the current line', () => {
  it.each<[number, number | null]>([
    [0, 0],
    [3999, 0],
    [4000, 1],
    [100000, 4],
  ])('at %i ms', (position, index) => {
    expect(currentLine(lines, position)).toBe(index);
  });

  it('is none before the first line and stops at the first later line', () => {
    expect(currentLine([segment(0, 500, [0, 0], 'a')], 100)).toBeNull();
    expect(currentLine([], 100)).toBeNull();
    const unordered = [segment(0, 0, [0, 0], 'a'), segment(1, 9000, [0, 0], 'b'), segment(2, 2000, [0, 0], 'c')];
    expect(currentLine(unordered, 5000)).toBe(0);
  });
});

const failedJob = (patch: Partial<Extract<Processing, { kind: 'failed' }>>): Processing => ({
  kind: 'failed',
  at: 'transcribing',
  retryAt: null,
  reason: null,
  attempts: 0,
  ...patch,
});

describe('the processing strip', () => {
  const later = '2025-03-03T15:30:00Z';
  const earlier = '2025-03-03T14:30:00Z';
  it.each<[string, Processing, Cloud, RecordingStatus, string | null, string[]]>([
    ['missing file', { kind: 'queued' }, 'available', { kind: 'failed', reason: 'Recording file is missing' },
      'The recording file is missing. Put it back in the recordings folder to transcribe this meeting.', []],
    ['ready', { kind: 'ready' }, 'available', { kind: 'saved' }, null, []],
    ['ready, file missing', { kind: 'ready' }, 'available', { kind: 'failed', reason: 'Recording file is missing' }, null, []],
    ['queued', { kind: 'queued' }, 'available', { kind: 'saved' },
      'Queued for transcription. The audio uploads to Deepgram shortly. You can still skip it.', ['skip']],
    ['queued, signed out', { kind: 'queued' }, 'signedOut', { kind: 'saved' },
      'Queued for transcription. Sign in to Google first. The audio uploads to Deepgram after that.', ['skip']],
    ['extracting', { kind: 'extracting' }, 'available', { kind: 'saved' },
      'Extracting audio… The transcript follows once the audio is uploaded.', ['skip']],
    ['transcribing', { kind: 'transcribing' }, 'offline', { kind: 'saved' },
      'Transcribing… Deepgram is working on the audio.', []],
    ['waiting, retry passed', failedJob({ retryAt: earlier, attempts: 1 }), 'offline', { kind: 'saved' },
      'Waiting to upload. Waiting for a connection. Trying again.', ['skip', 'retry']],
    ['waiting, retry later', failedJob({ retryAt: later }), 'dailyLimit', { kind: 'saved' },
      "Waiting to upload. Today's transcription limit is reached. Tries again at 10:30 AM.", ['skip', 'retry']],
    ['gave up', failedJob({ reason: 'upload refused', attempts: 3 }), 'available', { kind: 'saved' },
      'Transcription failed. upload refused. Gave up after 3 tries. The recording is safe.', ['retry']],
    ['gave up after one', failedJob({ at: 'extracting', reason: 'no audio track!', attempts: 1 }), 'offline', { kind: 'saved' },
      'Audio extraction failed. no audio track! Gave up after 1 try. The recording is safe.', ['retry']],
    ['retrying later, not waiting', failedJob({ reason: 'server error', retryAt: later }), 'available', { kind: 'saved' },
      'Transcription failed. server error. Retries at 10:30 AM. The recording is safe.', ['skip', 'retry']],
    ['retrying now', failedJob({ retryAt: earlier }), 'checking', { kind: 'saved' },
      'Transcription failed. Retrying. The recording is safe.', ['skip', 'retry']],
    ['failed, never tried', failedJob({}), 'available', { kind: 'saved' },
      'Transcription failed. The recording is safe.', ['retry']],
    // Decided by the recording itself: trying again gives the same answer, so no Retry.
    ['too short', failedJob({ at: 'extracting', reason: 'the recording is shorter than 30 seconds', code: 'tooShort' }), 'available',
      { kind: 'saved' }, 'Audio extraction failed. the recording is shorter than 30 seconds. The recording is safe.', []],
    // Failed at once too, but the file may be put back: Retry stays.
    ['file put back', failedJob({ at: 'extracting', reason: 'the recording file is missing or was replaced' }),
      'available', { kind: 'saved' },
      'Audio extraction failed. the recording file is missing or was replaced. The recording is safe.', ['retry']],
    // The service could not be reached: the job waits and tries again by itself.
    ['service unreachable', failedJob({ at: 'extracting', retryAt: later }), 'offline', { kind: 'saved' },
      'Waiting to upload. Waiting for a connection. Tries again at 10:30 AM.', ['skip', 'retry']],
    ['not processed', { kind: 'notProcessed' }, 'available', { kind: 'incomplete', reason: 'cut off' },
      'Not processed. Only the recording is stored.', ['transcribe']],
    ['skipped', { kind: 'skipped' }, 'available', { kind: 'saved' },
      'Not processed. You skipped the upload for this meeting. Only the recording is stored.', ['transcribe']],
  ])('%s', (_name, processing, cloud, status, text, actions) => {
    const strip = processingStrip({ status, processing }, cloud, T0, 'en-US');
    expect(strip && (strip.bold + strip.rest).replace(/\u202f/g, ' ')).toBe(text);
    expect(strip?.actions ?? []).toEqual(actions);
  });

  it('tells a failure from waiting by its tone', () => {
    expect(processingStrip({ status: { kind: 'saved' }, processing: failedJob({ retryAt: '2025-03-03T14:00:00Z' }) }, 'offline', T0)?.tone).toBe('info');
    expect(processingStrip({ status: { kind: 'saved' }, processing: failedJob({}) }, 'offline', T0)?.tone).toBe('failure');
  });
});

describe('the text in place of a transcript', () => {
  it.each<[Processing['kind'], boolean, string]>([
    ['queued', true, 'The transcript appears here when Deepgram finishes. The recording plays meanwhile.'],
    ['transcribing', false, 'The transcript appears here when Deepgram finishes.'],
    ['ready', true, 'No transcript. The recording plays from the player below.'],
    ['skipped', false, 'No transcript.'],
  ])('%s with media %s', (kind, media, text) => {
    expect(noTranscriptText({ kind } as Processing, media)).toBe(text);
  });
});

describe('editing a line', () => {
  it.each<[string, string, object]>([
    ['  new words ', 'old', { kind: 'save', text: 'new words' }],
    [' old ', 'old', { kind: 'cancel' }],
    ['   ', 'old', { kind: 'empty' }],
  ])('%j over %j', (typed, stored, outcome) => {
    expect(editOutcome(typed, stored)).toEqual(outcome);
  });

  it('marks the saved line edited and leaves the others', () => {
    const page = withLine(meetingPage('r', 'Sync', T0, lines), 3, 'Yes, fine.');
    expect(page.transcript!.segments[3]).toMatchObject({ text: 'Yes, fine.', edited: true });
    expect(page.transcript!.segments.filter((s) => s.edited)).toHaveLength(1);
  });
});

describe('the rename popover', () => {
  const attendees = [
    { name: 'Ana Ruiz', email: 'ana.ruiz@example.com' },
    { name: 'Bo Lindqvist', email: 'bo@example.org' },
    { name: null, email: 'room-4@example.com' },
  ];
  it('offers the named attendees holding the typed text', () => {
    expect(suggestions(attendees, '').map((a) => a.name)).toEqual(['Ana Ruiz', 'Bo Lindqvist']);
    expect(suggestions(attendees, ' RUIZ ').map((a) => a.name)).toEqual(['Ana Ruiz']);
    expect(suggestions(attendees, 'room')).toEqual([]);
    expect(emailLocal('ana.ruiz@example.com')).toBe('ana.ruiz@');
  });

  it('says how many lines the name applies to', () => {
    expect(renameFooter(2, { channel: 1, index: 1 })).toBe('Applies to all 2 lines. Leave it empty for "Speaker 2".');
    expect(renameFooter(1, { channel: 0, index: 0 })).toBe('Applies to all 1 line. Leave it empty for "You".');
  });
});
