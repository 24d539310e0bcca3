import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { meetingPage, recordingRow, segment } from '../../src/dev/fixtures';
import type { MeetingPage } from '../../src/model/types';
import { artefact, media as mediaFolder, minutes, open, servedBrowser, T0, until } from './harness';
import { state } from './states';

const served = servedBrowser({ media: mediaFolder });

const id = '9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b';
const every = 125;
const lines = Array.from({ length: 64 }, (_, n) =>
  segment(n, n * every, [n % 8 < 4 ? 0 : 1, 0], `Line ${n} of the meeting, said at ${n * every} ms.`),
);

function withMedia(
  media: MeetingPage['media'],
  durationSeconds: number | null = null,
  status: MeetingPage['status'] = { kind: 'saved' },
) {
  const page = meetingPage(id, 'Weekly sync', T0 - minutes(40), lines, { media, durationSeconds, status });
  const s = state();
  s.recordings.recordings = [recordingRow(id, page.title, Date.parse(page.startedAt), { processing: page.processing })];
  s.meetings = { [id]: page };
  return s;
}

const address = (name: string) => `${served.url()}/media/${name}`;

async function openMeeting(page: Page) {
  await page.getByRole('button', { name: 'Recordings' }).click();
  await page.locator('tr[data-status]').first().dblclick();
  await page.locator('.player').waitFor();
}

const media = (page: Page, tag: 'audio' | 'video') =>
  page.locator(tag).evaluate((el: HTMLMediaElement) => ({
    time: el.currentTime,
    paused: el.paused,
    muted: el.muted,
    ready: el.readyState,
  }));

const timeText = (page: Page) => page.locator('.ptime').textContent();
const currentIndex = (page: Page) =>
  page.locator('.block[aria-current="true"]').evaluateAll((b) => b.map((e) => Number(e.getAttribute('data-segment'))));

/** Whether the block lies wholly inside the scrolling body. */
const inView = (page: Page, index: number) =>
  page.evaluate((i) => {
    const box = document.querySelector('.page-body')!.getBoundingClientRect();
    const line = document.querySelector(`[data-segment="${i}"]`)!.getBoundingClientRect();
    return line.top >= box.top && line.bottom <= box.bottom;
  }, index);

describe('the player', () => {
  it('plays the audio copy served with byte ranges, and the transcript follows and seeks it', async () => {
    const { page, errors } = await open(served, withMedia({ audio: address('audio.m4a'), video: address('video.mp4') }));
    await openMeeting(page);
    await until(() => timeText(page), (t) => t === '00:00 / 01:00');
    expect(await page.getByRole('slider', { name: 'Position' }).getAttribute('max')).toMatch(/^600\d\d$/);

    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await page.getByRole('button', { name: 'Pause', exact: true }).waitFor();
    const [now] = await until(() => currentIndex(page), (c) => c.length === 1 && c[0]! >= 12);
    expect(await inView(page, now!)).toBe(true);
    expect(await page.locator('.caption').textContent()).toMatch(/^(You|Speaker 1) Line \d+ of the meeting/);
    expect((await media(page, 'audio')).paused).toBe(false);
    const ranges = served.served().filter((r) => r.path === '/media/audio.m4a');
    expect(ranges.some((r) => r.status === 206 && r.range?.startsWith('bytes='))).toBe(true);

    // A click on a line seeks there.
    await page.locator('[data-segment="40"] .text').click();
    await until(() => media(page, 'audio'), (a) => a.time >= 5);
    // The page follows the media's time events, which on a busy machine come a while after the time.
    await until(() => currentIndex(page), (c) => c[0]! >= 40);

    // Scrolling by hand stops following until asked again.
    await page.locator('.page-body').hover();
    await page.mouse.wheel(0, -4000);
    await page.getByRole('button', { name: 'Show in transcript' }).click();
    await page.getByRole('button', { name: 'Show in transcript' }).waitFor({ state: 'detached' });
    const [later] = await currentIndex(page);
    await until(() => inView(page, later!), (v) => v);

    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("keeps following off through the hand's own scroll, and on again once the line comes back", async () => {
    const { page, errors } = await open(served, withMedia({ audio: address('audio.m4a'), video: address('video.mp4') }));
    await openMeeting(page);
    await page.locator('[data-segment="40"] .text').click();
    await until(() => currentIndex(page), (c) => c[0] === 40);
    await until(() => inView(page, 40), (v) => v);
    const show = page.getByRole('button', { name: 'Show in transcript' });

    // A wheel whose first scroll event still shows the line, as a smooth scroll's first step does.
    const scrolled = (move: string) =>
      page.evaluate(async (how) => {
        const box = document.querySelector<HTMLElement>('.page-body')!;
        const seen = new Promise((done) => box.addEventListener('scroll', done, { once: true }));
        if (how === 'hand') {
          box.dispatchEvent(new WheelEvent('wheel', { deltaY: 4 }));
          box.scrollTop += 4;
        } else if (how === 'top') {
          box.scrollTop = 0;
        } else {
          document.querySelector('[data-segment="40"]')!.scrollIntoView({ block: 'center' });
        }
        await seen;
        for (let i = 0; i < 2; i++) await new Promise(requestAnimationFrame);
      }, move);
    await scrolled('hand');
    expect(await inView(page, 40)).toBe(true);
    expect(await show.isVisible()).toBe(true);

    await scrolled('top');
    expect(await inView(page, 40)).toBe(false);
    expect(await show.isVisible()).toBe(true);
    await scrolled('back');
    await show.waitFor({ state: 'detached' });
    expect(await inView(page, 40)).toBe(true);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows the muted video on demand in step with the audio', async () => {
    const { page } = await open(served, withMedia({ audio: address('audio.m4a'), video: address('video.mp4') }));
    await openMeeting(page);
    const box = page.locator('.video-box');
    expect(await box.isHidden()).toBe(true);
    await page.getByRole('button', { name: 'Show video' }).click();
    await box.waitFor();
    expect(await page.getByRole('button', { name: 'Hide video' }).getAttribute('aria-pressed')).toBe('true');
    expect((await media(page, 'video')).muted).toBe(true);

    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await until(() => media(page, 'video'), (v) => !v.paused && v.time > 0.5);
    await page.screenshot({ path: artefact('player.png') });
    const [a, v] = [await media(page, 'audio'), await media(page, 'video')];
    expect(Math.abs(a.time - v.time)).toBeLessThan(0.6);
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await until(() => media(page, 'video'), (x) => x.paused);

    // While paused: a drift over the limit is put right on the audio's next time update.
    const drift = (by: number) =>
      page.evaluate((d) => {
        const audio = document.querySelector('audio')!;
        const video = document.querySelector('video')!;
        video.currentTime = audio.currentTime + d;
        audio.dispatchEvent(new Event('timeupdate'));
        return video.currentTime - audio.currentTime;
      }, by);
    expect(await drift(0.3)).toBeCloseTo(0, 2);
    expect(await drift(0.2)).toBeCloseTo(0.2, 2);

    // The scrubber sends the video off in the same task as the audio, and only once.
    const moved = await page.evaluate(() => {
      const audio = document.querySelector('audio')!;
      const video = document.querySelector('video')!;
      const scrubber = document.querySelector<HTMLInputElement>('input.scrubber')!;
      let seeks = 0;
      video.addEventListener('seeking', () => seeks++);
      const settled = Promise.all(
        [audio, video].map((m) => new Promise((done) => m.addEventListener('seeked', done, { once: true }))),
      );
      scrubber.value = '20000';
      scrubber.dispatchEvent(new Event('input', { bubbles: true }));
      const at = { audio: audio.currentTime, video: video.currentTime };
      return settled.then(() => ({ ...at, seeks }));
    });
    expect(moved).toEqual({ audio: 20, video: 20, seeks: 1 });

    await page.getByRole('button', { name: 'Close video' }).click();
    expect(await box.isHidden()).toBe(true);
    await page.context().close();
  });

  it('plays the video alone before the audio copy exists, then hands over to it', async () => {
    const { page } = await open(served, withMedia({ audio: null, video: address('video.mp4') }));
    await openMeeting(page);
    expect(await page.locator('audio').count()).toBe(0);
    await until(() => timeText(page), (t) => t === '00:00 / 01:00');
    // Space from outside a control plays and pauses.
    await page.locator('.facts').click();
    await page.keyboard.press('Space');
    await until(() => media(page, 'video'), (v) => !v.paused && v.time > 1);
    expect((await media(page, 'video')).muted).toBe(false);
    expect(await page.locator('.video-box').isHidden()).toBe(true);
    await page.getByRole('button', { name: 'Show video' }).click();
    await page.getByRole('button', { name: 'Close video' }).click();
    expect((await media(page, 'video')).paused).toBe(false);

    const before = (await media(page, 'video')).time;
    await page.evaluate(
      ([meetingId, audio]) => {
        window.__fake.state.meetings[meetingId]!.media.audio = audio;
        window.__fake.emit('meeting-changed', meetingId);
      },
      [id, address('audio.m4a')] as const,
    );
    const audio = await until(() => page.locator('audio').count().then((n) => (n ? media(page, 'audio') : null)), (a) => a !== null && !a.paused);
    expect(audio!.time).toBeGreaterThanOrEqual(before);
    expect((await media(page, 'video')).muted).toBe(true);
    await page.keyboard.press('Space');
    await until(() => media(page, 'audio'), (a) => a.paused);
    await page.context().close();
  });

  it("shows an incomplete recording's pictures at once, until the user closes them", async () => {
    const incomplete = { kind: 'incomplete' as const, reason: 'Qovmark quit before the recording was saved', cause: 'crash' as const };
    const { page, errors } = await open(served, withMedia({ audio: address('audio.m4a'), video: address('video.mp4') }, null, incomplete));
    await openMeeting(page);
    const box = page.locator('.video-box');
    await box.waitFor({ state: 'visible' });
    expect(await page.getByRole('button', { name: 'Hide video' }).getAttribute('aria-pressed')).toBe('true');
    // The audio still leads; the pictures follow it, muted.
    expect((await media(page, 'video')).muted).toBe(true);
    await page.getByRole('button', { name: 'Close video' }).click();
    // The page loaded again (its title changed) keeps the user's choice.
    await page.evaluate((meetingId) => {
      window.__fake.state.meetings[meetingId]!.title = 'Weekly sync, renamed';
      window.__fake.emit('meeting-changed', meetingId);
    }, id);
    await page.locator('h1.meeting-title', { hasText: 'Weekly sync, renamed' }).waitFor();
    expect(await box.isHidden()).toBe(true);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('keeps the video box closed for an incomplete recording whose pictures were all lost', async () => {
    const incomplete = { kind: 'incomplete' as const, reason: 'x', cause: 'crash' as const };
    const { page } = await open(served, withMedia({ audio: null, video: address('sound.mp4') }, null, incomplete));
    await openMeeting(page);
    await until(() => media(page, 'video'), (v) => v.ready >= 1);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.videoWidth)).toBe(0);
    expect(await page.locator('.video-box').isHidden()).toBe(true);
    await page.context().close();
  });

  it('reads the meeting length until the media tells its own', async () => {
    const { page } = await open(served, withMedia({ audio: address('missing.m4a'), video: null }));
    await openMeeting(page);
    expect(await timeText(page)).toBe('00:00 / 30:00');
    expect(await page.getByRole('slider', { name: 'Position' }).getAttribute('max')).toBe('1800000');
    expect(await page.getByRole('button', { name: 'Show video' }).count()).toBe(0);
    await page.context().close();
  });

  it.each([
    ['a file shorter than the catalogue', 'short.m4a'],
    ['a file in fragments that gives no length', 'fragmented.m4a'],
  ])('shows the catalogued length for %s, and seeks within the file', async (_, name) => {
    const { page, errors } = await open(served, withMedia({ audio: address(name), video: null }, 60));
    await openMeeting(page);
    await until(() => media(page, 'audio'), (a) => a.ready >= 1);
    const told = await page.locator('audio').evaluate((el: HTMLMediaElement) => el.duration);
    expect(!Number.isFinite(told) || told < 30).toBe(true);
    expect(await timeText(page)).toBe('00:00 / 01:00');
    const slider = page.getByRole('slider', { name: 'Position' });
    expect(await slider.getAttribute('max')).toBe('60000');

    await slider.fill('3000');
    await until(() => media(page, 'audio'), (a) => Math.abs(a.time - 3) < 0.5);
    expect(await timeText(page)).toBe('00:03 / 01:00');
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
