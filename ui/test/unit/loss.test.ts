import { describe, expect, it } from 'vitest';
import { causeLine, losingLine, lostBrief } from '../../src/model/loss';
import type { RecordingStatus } from '../../src/model/types';

describe('why an incomplete recording stopped', () => {
  const incomplete = (cause: string | undefined, reason = 'the recording could not be written: No space left on device') =>
    ({ kind: 'incomplete', reason, cause }) as RecordingStatus;

  it.each([
    ['diskFull', 'The recording stopped early because the disk was full.'],
    ['writeFailed', 'The recording stopped early because Qovmark could not write its file.'],
    ['captureFailed', 'The recording stopped early because the screen capture stopped.'],
    ['noPermission', 'The recording stopped early because screen recording or microphone access was taken away.'],
    ['noDisplay', 'The recording stopped early because there was no display to record.'],
    ['quit', 'Qovmark quit before the recording was saved.'],
    ['crash', 'Qovmark stopped unexpectedly during the recording (a crash, or it was ended by force).'],
  ])('%s is told by its code, whatever the reason says', (cause, line) => {
    expect(causeLine(incomplete(cause, 'anything at all'))).toBe(line);
  });

  it('falls back on the reason when the code says nothing', () => {
    expect(causeLine(incomplete('unknown', 'capture error 9'))).toBe('The recording stopped early: capture error 9.');
    expect(causeLine(incomplete(undefined, 'the app quit unexpectedly.'))).toBe(
      'The recording stopped early: the app quit unexpectedly.',
    );
    expect(causeLine(incomplete('unknown', '  '))).toBe('The recording stopped early.');
  });

  it('is nothing for a saved or failed recording', () => {
    expect(causeLine({ kind: 'saved' })).toBeNull();
    expect(causeLine({ kind: 'failed', reason: 'Recording file is missing' })).toBeNull();
  });
});

describe('the time a recording lost, told briefly', () => {
  it.each([
    [{ pictureSeconds: 41, soundSeconds: 3 }, '41 s picture · 3 s sound lost'],
    [{ pictureSeconds: 41, soundSeconds: 0 }, '41 s picture lost'],
    [{ pictureSeconds: 0, soundSeconds: 1 }, '1 s sound lost'],
    [{ pictureSeconds: 0, soundSeconds: 0 }, null],
    [null, null],
    [undefined, null],
  ])('%o reads %s', (lost, text) => {
    expect(lostBrief(lost)).toBe(text);
  });

  it('says so while a recording runs', () => {
    expect(losingLine({ pictureSeconds: 12, soundSeconds: 0 })).toBe('The computer is not keeping up: 12 s picture lost so far.');
    expect(losingLine(null)).toBeNull();
  });
});
