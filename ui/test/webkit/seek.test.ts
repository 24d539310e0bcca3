// The meeting page's player in the program's own engine seeks in a recording as the program
// writes and finishes one, served by byte ranges: after a seek the frame shown is the one of
// that time. The recording's frames tell by their grey which they are (luma 16 + 8 × (n mod 25),
// testing/capture_synthetic.h).

import { expect, it } from 'vitest';
import { meetingPage, recordingRow, segment } from '../../src/dev/fixtures';
import { artefact, media, minutes, T0 } from '../browser/harness';
import { state } from '../browser/states';
import { servedEngines } from './engine';

const id = '6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d';
// As the build makes the recording (ui/CMakeLists.txt).
const seconds = 8;
const framesPerSecond = 30;

const engines = servedEngines(['dejavu'], { media });

/**
 * Seeks as the scrubber does when clicked, and answers where the video then is and the frame
 * number that the grey at the middle of the picture shown gives.
 */
function seekAndLook(ms: number): Promise<{ at: number; frame: number } | string> {
  const scrubber = document.querySelector<HTMLInputElement>('input.scrubber')!;
  const video = document.querySelector('video')!;
  return new Promise((done) => {
    const late = setTimeout(() => done(`no frame shown in 10 s; the video is at ${video.currentTime}`), 10000);
    video.addEventListener(
      'seeked',
      () =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            clearTimeout(late);
            const canvas = document.createElement('canvas');
            canvas.width = video.videoWidth;
            canvas.height = video.videoHeight;
            const context = canvas.getContext('2d')!;
            context.drawImage(video, 0, 0);
            const [red] = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
            // Full-range grey back to the video's luma, and the luma to the frame's number.
            const luma = 16 + (red! * 219) / 255;
            done({ at: video.currentTime, frame: Math.round((luma - 16) / 8) });
          }),
        ),
      { once: true },
    );
    scrubber.value = String(ms);
    scrubber.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

it('shows the frame of the time sought in a finished recording', async () => {
  const v = engines.view('dejavu');
  const page = meetingPage(id, 'Quarterly planning', T0 - minutes(90), [segment(0, 0, [0, 0], 'so the plan')], {
    media: { audio: '/media/recording.mp4', video: '/media/recording.mp4' },
    durationSeconds: seconds,
  });
  const s = state();
  s.recordings.recordings = [recordingRow(id, page.title, Date.parse(page.startedAt), { processing: { kind: 'ready' } })];
  s.meetings = { [id]: page };
  await v.open(s, { width: 1280, height: 800, host: { os: 'linux', browser: 'Chromium' } });
  await v.run(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Recordings').click();`);
  await v.until(`return document.querySelector('tr[data-status]') !== null`);
  await v.run(`document.querySelector('tr[data-status]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
  await v.until(`return document.querySelector('.player') !== null`);
  await v.run(`document.querySelector('.video-toggle').click();`);
  await v.until(`const m = document.querySelector('video'); return m !== null && m.readyState >= 2`, 30000);
  // The engine reads the whole length from the file.
  expect(await v.run(`return document.querySelector('video').duration`)).toBeCloseTo(seconds, 1);

  // The scrubber moves in quarter seconds, which at 30 frames a second fall between two frames;
  // into the middle first, then back before it and past it, away from the key frames (every 2 s).
  for (const ms of [4250, 2750, 6750, 250]) {
    const seen = await v.evaluate(seekAndLook, ms);
    if (typeof seen === 'string') throw new Error(`a seek to ${ms} ms: ${seen}`);
    expect(seen.at).toBeCloseTo(ms / 1000, 3);
    expect(seen.frame).toBe(Math.floor((ms / 1000) * framesPerSecond) % 25);
  }
  await v.shot(artefact('webkit-seek.png'));
});
