// A catalogue as a user has it after some weeks: every state a row can be in, long and short
// titles, dates of today, yesterday, this year and last year, sizes from bytes to gigabytes.

import { recordingRow } from '../../src/dev/fixtures';
import type { Processing, RecordingStatus, RecordingView } from '../../src/model/types';
import { minutes, T0 } from './harness';

const hour = minutes(60);
const day = 24 * hour;

const states: { status?: RecordingStatus; processing: Processing | null }[] = [
  { processing: { kind: 'ready' } },
  { processing: { kind: 'queued' } },
  { processing: { kind: 'extracting' } },
  { processing: { kind: 'transcribing' } },
  { processing: { kind: 'notProcessed' } },
  { processing: { kind: 'skipped' } },
  { processing: { kind: 'failed', at: 'transcribing', retryAt: null, reason: 'upload refused', attempts: 3 } },
  { processing: { kind: 'failed', at: 'extracting', retryAt: '2025-03-03T16:00:00Z', reason: 'busy', attempts: 1 } },
  { status: { kind: 'incomplete', reason: 'Qovmark quit while recording' }, processing: { kind: 'transcribing' } },
  {
    status: { kind: 'incomplete', reason: 'Qovmark quit while recording' },
    processing: { kind: 'failed', at: 'transcribing', retryAt: '2025-03-03T16:00:00Z', reason: null, attempts: 2 },
  },
  { status: { kind: 'failed', reason: 'Recording file is missing' }, processing: null },
];

const titles = [
  'Weekly sync',
  'Quarterly planning with the whole product and design group',
  'Customer call: renewal of the enterprise contract',
  '1:1',
  'Board meeting',
  'Design review — onboarding flow, second round',
  'Retro',
  'Interview: senior backend engineer (systems and storage)',
  'All hands',
  'Incident review for the Tuesday outage',
];

const ages = [minutes(5), 3 * hour, day + hour, 2 * day, 6 * day, 40 * day, 200 * day, 400 * day];
const sizes = [734_000_000, 1_250_000_000, 12_400_000_000, 999_999, 5, 88_000_000];
const durations = [1834, 4 * 3600 + 12 * 60 + 7, 59, 36_000, 605];

/** 30 rows in the 11 states above, newest first. */
export function catalogue(): RecordingView[] {
  return Array.from({ length: 30 }, (_, i) => {
    const { status, processing } = states[i % states.length]!;
    const missing = status?.kind === 'failed';
    return recordingRow(`rec-${i}`, titles[i % titles.length]!, T0 - ages[i % ages.length]! - i * minutes(7), {
      platform: i % 4 === 3 ? null : (['zoom', 'meet', 'slack'] as const)[i % 3]!,
      status: status ?? { kind: 'saved' },
      processing,
      path: missing ? null : `/home/user/Videos/Qovmark/rec-${i}.mp4`,
      bytes: missing ? null : sizes[i % sizes.length]!,
      durationSeconds: missing ? null : durations[i % durations.length]!,
    });
  });
}
