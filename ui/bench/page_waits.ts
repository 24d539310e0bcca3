// Two waits of the meeting page in the program's own engine (WebKitGTK, driven as the page tests
// drive it): a seek in the player to the frame shown, on a long recording served by byte ranges,
// and a keystroke in a transcript line's editor to the next painted frame, on a 60-minute
// transcript beside a one-line one. Run by bench/page_waits.sh, which names the files:
//   QOV_WEBKIT_VIEW (the engine's driver), QOV_UI_OUT (the built page), PAGE_MEDIA (a folder with
//   recording.mp4, fragments.mp4 and playback.m4a; and meeting.mp4 with meeting.m4a when
//   PAGE_MEETING_SECONDS, their length, is set), PAGE_MEDIA_SECONDS (the others' length), SEEKS and
//   KEYS (counts), SHOTS (a folder for a picture of the window after the last seek of each file).
// Figures only, printed; run through vitest (bench/vitest.config.ts) for the page tests' harness.

import { it } from 'vitest';
import { meetingPage, recordingRow, segment } from '../src/dev/fixtures';
import type { FakeState } from '../src/dev/fakeHost';
import { minutes, serve, T0 } from '../test/browser/harness';
import { state } from '../test/browser/states';
import { startEngines, type WebKitView } from '../test/webkit/engine';

const id = '6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d';
const lengthSeconds = Number(process.env.PAGE_MEDIA_SECONDS ?? 3600);
const meetingSeconds = Number(process.env.PAGE_MEETING_SECONDS ?? 0);
const seeks = Number(process.env.SEEKS ?? 30);
const keys = Number(process.env.KEYS ?? 40);
const words = 'so the plan for the next release is to ship the fixes first and then look at the rest'.split(' ');

/** A meeting of `lines` transcript lines spread over `seconds`, with the served media. */
function withMeeting(lines: number, seconds: number): FakeState {
  const every = Math.floor((seconds * 1000) / lines);
  const segments = Array.from({ length: lines }, (_, n) =>
    segment(n, n * every, n % 5 === 0 ? [0, 0] : [1, n % 3], words.slice(0, 4 + ((n * 7) % (words.length - 4))).join(' ')),
  );
  const page = meetingPage(id, 'Quarterly planning', T0 - minutes(90), segments, {
    media: { audio: '/media/playback.m4a', video: '/media/recording.mp4' },
    durationSeconds: seconds,
  });
  const s = state();
  s.recordings.recordings = [recordingRow(id, page.title, Date.parse(page.startedAt), { processing: { kind: 'ready' } })];
  s.meetings = { [id]: page };
  return s;
}

async function openMeeting(v: WebKitView, s: FakeState): Promise<void> {
  await v.open(s, { width: 1280, height: 800, host: { os: 'linux', browser: 'Chromium' } });
  await v.run(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Recordings').click();`);
  await v.until(`return document.querySelector('tr[data-status]') !== null`);
  await v.run(`document.querySelector('tr[data-status]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
  await v.until(`return document.querySelector('.player') !== null && document.querySelector('[data-segment]') !== null`);
}

const sorted = (v: number[]) => [...v].sort((a, b) => a - b);
const at = (v: number[], q: number) => sorted(v)[Math.min(v.length - 1, Math.floor(q * v.length))]!;
const figures = (v: number[]) =>
  `median ${at(v, 0.5).toFixed(1)} ms, 90th percentile ${at(v, 0.9).toFixed(1)} ms, max ${Math.max(...v).toFixed(1)} ms (${v.length})`;

/**
 * Seeks to `seconds` as the scrubber does when dragged or clicked, and answers the milliseconds
 * from its input event to the first frame painted after the video has seeked, and where the video
 * then is. (The engine's frame presentation callback does not come for a paused video.) No answer
 * in 10 s is a seek that never showed a frame.
 */
function seekOnce(seconds: number): Promise<{ ms: number | null; shown: number }> {
  const scrubber = document.querySelector<HTMLInputElement>('input.scrubber')!;
  const video = document.querySelector('video')!;
  return new Promise((done) => {
    let start = 0;
    const late = setTimeout(() => done({ ms: null, shown: video.currentTime }), 10000);
    video.addEventListener(
      'seeked',
      () =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            clearTimeout(late);
            done({ ms: performance.now() - start, shown: video.currentTime });
          }),
        ),
      { once: true },
    );
    scrubber.value = String(seconds * 1000);
    start = performance.now();
    scrubber.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Records, for each key typed, the milliseconds from its arrival in the page to the next frame painted after it. */
function watchKeys(): void {
  const w = window as unknown as { __keys: number[] };
  w.__keys = [];
  let pressed = 0;
  // When the page is given the key: the event's own time stamp is the window system's, which a
  // key sent to the window carries as none.
  document.addEventListener('keydown', () => (pressed = performance.now()), true);
  document.addEventListener(
    'input',
    () => {
      const from = pressed;
      // The frame's callbacks run before it is painted; a message posted from them arrives after.
      requestAnimationFrame(() => {
        const after = new MessageChannel();
        after.port1.onmessage = () => w.__keys.push(performance.now() - from);
        after.port2.postMessage(null);
      });
    },
    true,
  );
}

async function typing(v: WebKitView, lines: number): Promise<number[]> {
  await openMeeting(v, withMeeting(lines, lengthSeconds));
  const line = Math.floor(lines / 2);
  await v.run(`document.querySelector('[data-segment="${line}"]')?.scrollIntoView({ block: 'center' });`);
  await v.until(`return document.querySelector('[data-segment="${line}"] .edit') !== null`);
  await v.run(`document.querySelector('[data-segment="${line}"] .edit').click();`);
  await v.until(`return document.activeElement?.tagName === 'TEXTAREA'`);
  await v.evaluate(watchKeys);
  const letters = 'the quick brown fox jumps over the lazy dog';
  for (let i = 0; i < keys; i++) {
    const c = letters[i % letters.length]!;
    await v.key(c === ' ' ? 'space' : c);
    await v.until(`return window.__keys.length >= ${i + 1}`);
  }
  const typed = (await v.run(`return document.activeElement.value.length`)) as number;
  const ms = (await v.run(`return window.__keys`)) as number[];
  if (typed < keys) throw new Error(`the editor took ${typed} characters of ${keys}`);
  await v.key('Escape');
  return ms;
}

it('times the meeting page\'s waits', { timeout: 1800000 }, async () => {
  const server = await serve(process.env.PAGE_MEDIA);
  const engines = await startEngines(server.url, ['dejavu']);
  try {
    const v = engines.views.get('dejavu')!;
    console.log(`WebKitGTK ${await v.run(`return navigator.userAgent.match(/AppleWebKit\\/[0-9.]+/)?.[0] ?? '?'`)}`);

    // Seeks: the meeting page with its player, the video shown, to places over the whole length
    // (never a key frame's time on purpose), each after the last one's frame is up; the recording
    // as the program finishes it, and the same in fragments, as recordings were before.
    const videos: [file: string, audio: string, seconds: number, what: string][] = [
      ['recording.mp4', 'playback.m4a', lengthSeconds, 'the recording as finished'],
      ['fragments.mp4', 'playback.m4a', lengthSeconds, 'the same in fragments (recordings before they were finished with their index)'],
    ];
    if (meetingSeconds > 0)
      videos.push(['meeting.mp4', 'meeting.m4a', meetingSeconds, 'a recording of meeting content made by the recorder']);
    for (const [file, audio, seconds, what] of videos) {
      const s = withMeeting(20, seconds);
      s.meetings[id]!.media = { audio: `/media/${audio}`, video: `/media/${file}` };
      await openMeeting(v, s);
      await v.run(`document.querySelector('.video-toggle').click();`);
      await v.until(`const m = document.querySelector('video'); return m !== null && m.readyState >= 2 && document.querySelector('audio').readyState >= 1`, 60000);
      // Infinite or unknown comes back as null.
      const known = (await v.run(`return document.querySelector('video').duration`)) as number | null;
      const seekMs: number[] = [];
      let missed = 0;
      let seed = 7;
      for (let i = 0; i < seeks; i++) {
        seed = (seed * 48271) % 2147483647;
        const to = Math.round(((seed % 1000) / 1000) * (seconds - 10) * 4) / 4 + 0.37;
        const r = await v.evaluate(seekOnce, to);
        // A seek that timed out comes back with no time (NaN is null in JSON); the scrubber moves
        // in quarter seconds.
        if (typeof r.ms !== 'number' || Math.abs(r.shown - to) > 0.5) missed++;
        else seekMs.push(r.ms);
      }
      // What the last seek left on the screen, when asked for.
      if (process.env.SHOTS) await v.shot(`${process.env.SHOTS}/seek-${file.replace('.mp4', '')}.png`);
      console.log(
        `seek to frame shown, ${what}, ${seeks} seeks over ${Math.round(seconds / 60)} minutes: ` +
          (seekMs.length ? figures(seekMs) : 'none shown') +
          ` (target < 300 ms); seeks whose frame never showed: ${missed}; the engine gives the video ${known === null ? 'no length' : `${known.toFixed(1)} s`}`,
      );
    }

    // Keystrokes: a line's editor in the middle of a 60-minute transcript (a line every 3 s),
    // beside the same in a transcript of one line.
    const long = await typing(v, 1200);
    const one = await typing(v, 1);
    console.log(`keystroke to painted frame, 60-minute transcript (1,200 lines): ${figures(long)} (target < 16 ms)`);
    console.log(`keystroke to painted frame, one-line transcript (reference): ${figures(one)}`);
    console.log(`ratio of medians, long/one line: ${(at(long, 0.5) / at(one, 0.5)).toFixed(2)}`);
  } finally {
    engines.stop();
    await server.close();
  }
});
