// The page in the program's own engine, started once for each font configuration (Debian's
// default DejaVu alone, and with the Inter face the package ships): at 1280 and at 800 px no
// date, length, size or status of the recordings is cut, not by a pixel; at the smallest window
// the video box covers neither the player nor the transcript.

import { describe, expect, it } from 'vitest';
import { recordingRow } from '../../src/dev/fixtures';
import type { FakeState } from '../../src/dev/fakeHost';
import { gutterCuts, listCuts, pageCuts, twoLines, widestCuts, type Cut } from '../browser/fit';
import { artefact, minutes, T0 } from '../browser/harness';
import { everyday, meeting } from '../browser/screens';
import { onLinux, press, servedEngines, type Fonts, type WebKitView } from './engine';

const engines = servedEngines(['dejavu', 'inter']);

/** The widest texts a row shows, at the top of the catalogue. */
function widest(): FakeState {
  const s = everyday();
  s.recordings.recordings.unshift(
    recordingRow('wide-1', 'Incomplete and failed', T0 - 2 * minutes(60), {
      status: { kind: 'incomplete', reason: 'Qovmark quit while recording' },
      processing: { kind: 'failed', at: 'transcribing', retryAt: '2025-03-03T16:00:00Z', reason: null, attempts: 2 },
      bytes: 999_600_000,
      durationSeconds: 36_000,
    }),
    recordingRow('wide-2', 'Longest length and size', T0 - 3 * minutes(60), {
      bytes: 1_234_500_000_000,
      durationSeconds: 445_507,
    }),
    recordingRow('wide-3', 'Incomplete, queued and blocked', T0 - 4 * minutes(60), {
      status: { kind: 'incomplete', reason: 'Qovmark quit while recording' },
      processing: { kind: 'queued' },
      bytes: 999_900_000_000,
      durationSeconds: 3_599_999,
    }),
  );
  // Queued rows say why the upload waits.
  s.status.cloud = 'signedOut';
  return s;
}

/** A meeting of more than a day, whose transcript times run past ten hours. */
function longMeeting(): FakeState {
  const page = meeting(4);
  page.transcript!.segments = page.transcript!.segments.map((line, i) => ({ ...line, startMs: [59_000, 3_599_000, 36_000_000, 359_999_000][i]! }));
  return everyday(page);
}

async function showRecordings(v: WebKitView, state: FakeState, width: number, height: number): Promise<void> {
  await v.open(state, { width, height, host: onLinux });
  await press(v, { button: 'Recordings' });
  await v.until(`return document.querySelectorAll('tr[data-status]').length > 0`);
}

describe.each<Fonts>(['dejavu', 'inter'])('WebKitGTK with the %s fonts', (fonts) => {
  it.each([1280, 800])('shows every date, length, size and status of the recordings whole at %i px', async (width) => {
    const v = engines.view(fonts);
    await showRecordings(v, widest(), width, 800);
    // The font configuration holds: Inter is there only where it is asked for.
    const interIsDejaVu = await v.run(`const c = document.createElement('canvas').getContext('2d');
      const w = (face) => { c.font = '12px ' + face; return c.measureText('Quarterly 10:00:00').width; };
      return w('Inter') === w('"DejaVu Sans"');`);
    expect(interIsDejaVu).toBe(fonts === 'dejavu');
    if (fonts === 'dejavu') await v.shot(artefact(`webkit-recordings-${width}.png`));
    // Before the list is scrolled through: the widest rows are at its top.
    const lines = await v.evaluate(twoLines);
    const cuts: Cut[] = [...(await v.evaluate(widestCuts)), ...(await v.evaluate(listCuts))];
    expect(cuts).toEqual([]);
    if (width >= 1000) {
      // A wide window keeps each status on one line: "Incomplete", "Retry" and "Don't process" too,
      // and a queued row's blocker text.
      expect(lines).toEqual([]);
    }
  });

  it.each([
    [1280, 800],
    [800, 480],
  ])('keeps the player and the transcript clear of the video at %i × %i', async (width, height) => {
    const v = engines.view(fonts);
    const s = everyday(meeting(60, { media: { audio: '/media/none.m4a', video: '/media/none.mp4' } }));
    await showRecordings(v, s, width, height);
    await press(v, { row: 'Quarterly planning with the whole product and design group' });
    await v.until(`return document.querySelector('.block') !== null`);
    await press(v, { button: 'Show video' });
    await v.until(`return document.querySelector('.video-box:not([hidden])') !== null`);
    if (fonts === 'dejavu') await v.shot(artefact(`webkit-meeting-${width}.png`));
    const covered = await v.evaluate(() => {
      const box = document.querySelector('.video-box')!.getBoundingClientRect();
      const body = document.querySelector('.page-body')!.getBoundingClientRect();
      const hits = (r: DOMRect) => r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
      const seen = (r: DOMRect) => r.bottom > body.top && r.top < body.bottom;
      return [...document.querySelectorAll('.page-foot .player > :not(.video-box):not(audio), .block .text, .block .time')]
        .filter((e) => !e.closest('.video-box'))
        .map((e) => ({ e, r: e.getBoundingClientRect() }))
        .filter(({ e, r }) => r.width > 0 && (e.closest('.page-foot') !== null || seen(r)) && hits(r))
        .map(({ e }) => `${e.className}: ${e.textContent?.slice(0, 30)}`);
    });
    expect(covered).toEqual([]);
    expect(await v.evaluate(pageCuts)).toEqual([]);
  });
});

describe.each<Fonts>(['dejavu', 'inter'])('the transcript in WebKitGTK with the %s fonts', (fonts) => {
  it('keeps times of ten hours and more in their gutter', async () => {
    const v = engines.view(fonts);
    await showRecordings(v, longMeeting(), 800, 600);
    await press(v, { row: 'Quarterly planning with the whole product and design group' });
    await v.until(`return document.querySelectorAll('.block').length === 4`);
    expect(await v.evaluate(() => [...document.querySelectorAll('.block .time')].map((t) => t.textContent))).toEqual([
      '00:59',
      '59:59',
      '10:00:00',
      '99:59:59',
    ]);
    expect(await v.evaluate(gutterCuts)).toEqual([]);
  });
});
