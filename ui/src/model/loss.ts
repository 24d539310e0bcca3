// What a recording lost, told the same way in the list, on its page, in Upcoming and the tray:
// the time the machine could not keep, and the cause of a recording that stopped early.

import type { Lost, RecordingStatus, StopCause } from './types';

const causes: Record<Exclude<StopCause, 'unknown'>, string> = {
  diskFull: 'The recording stopped early because the disk was full.',
  writeFailed: 'The recording stopped early because Qovmark could not write its file.',
  captureFailed: 'The recording stopped early because the screen capture stopped.',
  noPermission: 'The recording stopped early because screen recording or microphone access was taken away.',
  noDisplay: 'The recording stopped early because there was no display to record.',
  quit: 'Qovmark quit before the recording was saved.',
  crash: 'Qovmark stopped unexpectedly during the recording (a crash, or it was ended by force).',
};

/**
 * Why an incomplete recording stopped, as a sentence; null for any other status. Decided by the
 * cause's code: the reason, the log's own text, is only shown when the code says nothing.
 */
export function causeLine(status: RecordingStatus): string | null {
  if (status.kind !== 'incomplete') return null;
  const cause = status.cause ?? 'unknown';
  if (cause !== 'unknown') return causes[cause];
  const reason = status.reason.trim();
  if (reason === '') return 'The recording stopped early.';
  return `The recording stopped early: ${reason}${/[.!?]$/.test(reason) ? '' : '.'}`;
}

/** Whether some time was lost. */
export function anyLost(lost: Lost | null | undefined): lost is Lost {
  return !!lost && (lost.pictureSeconds > 0 || lost.soundSeconds > 0);
}

/** The short form beside a row or a pill, "41 s picture · 3 s sound lost"; null when none. */
export function lostBrief(lost: Lost | null | undefined): string | null {
  if (!anyLost(lost)) return null;
  const parts: string[] = [];
  if (lost.pictureSeconds > 0) parts.push(`${lost.pictureSeconds} s picture`);
  if (lost.soundSeconds > 0) parts.push(`${lost.soundSeconds} s sound`);
  return `${parts.join(' · ')} lost`;
}

/** The sentence for a recording in progress: what it has lost so far; null when nothing. */
export function losingLine(lost: Lost | null | undefined): string | null {
  const brief = lostBrief(lost);
  return brief === null ? null : `The computer is not keeping up: ${brief} so far.`;
}
