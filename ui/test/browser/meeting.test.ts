import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { meetingPage, recordingRow, segment } from '../../src/dev/fixtures';
import type { Cloud, MeetingPage, Processing } from '../../src/model/types';
import { artefact, minutes, open, servedBrowser, settled, T0, until } from './harness';
import { state } from './states';

const served = servedBrowser();

const id = '5f0c8e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6';
const lines = [
  segment(0, 1000, [0, 0], 'Morning, shall we start?'),
  segment(1, 5000, [1, 1], 'Yes. The build went out last night.'),
  segment(2, 9000, [1, 1], 'Two fixes are left.'),
  segment(3, 13000, [0, 0], 'Good.', true),
  segment(4, 17000, [1, 0], 'I have one question.'),
];

function meeting(patch: Partial<MeetingPage> = {}, segments = lines): MeetingPage {
  return meetingPage(id, 'Weekly sync', T0 - minutes(40), segments, {
    attendees: [
      { name: 'Ana Ruiz', email: 'ana.ruiz@example.com' },
      { name: 'Bo Lindqvist', email: 'bo@example.org' },
      { name: null, email: 'room-4@example.com' },
    ],
    ...patch,
  });
}

function withMeeting(page: MeetingPage, cloud: Cloud = 'available') {
  const s = state({ cloud });
  s.recordings.recordings = [recordingRow(id, page.title, Date.parse(page.startedAt), { processing: page.processing })];
  s.meetings = { [id]: page };
  return s;
}

async function openMeeting(page: Page, title: string | null = 'Weekly sync') {
  await page.getByRole('button', { name: 'Recordings' }).click();
  await page.locator('tr[data-status]').first().dblclick();
  if (title !== null) await page.getByRole('heading', { name: title, level: 1 }).waitFor();
}

const block = (page: Page, index: number) => page.locator(`[data-segment="${index}"]`);

describe('the meeting page', () => {
  it('shows the facts, the transcript and its speakers', async () => {
    const { page, errors } = await open(served, withMeeting(meeting({ platform: 'meet', durationSeconds: 1800.7 })));
    await openMeeting(page);
    expect(await page.locator('.page-head .pill').allTextContents()).toEqual(['Ready']);
    expect((await page.locator('.facts').textContent())?.replace(/\u202f/g, ' ')).toBe(
      'Today 9:20 AM·30:00·Meet·ARBLAna, Bo·en',
    );
    expect(await page.locator('.facts .avatar').evaluateAll((a) => a.map((e) => e.getAttribute('title')))).toEqual([
      'ana.ruiz@example.com',
      'bo@example.org',
    ]);
    expect(await page.locator('.section-head').textContent()).toBe('Transcript5 lines · 3 speakers');
    const names = await page.locator('.block').evaluateAll((bs) =>
      bs.map((b) => [b.className, b.querySelector('.name')?.textContent ?? null, b.querySelector('.speaker')?.className ?? null]),
    );
    expect(names).toEqual([
      ['block', 'You', 'speaker tone-you'],
      ['block', 'Speaker 2', 'speaker tone-s2'],
      ['block continued', null, null],
      ['block', 'You', 'speaker tone-you'],
      ['block', 'Speaker 1', 'speaker tone-s1'],
    ]);
    expect(await block(page, 3).locator('.edited').textContent()).toBe('edited');
    expect(await block(page, 1).locator('.name').getAttribute('class')).toBe('name unnamed');
    expect(await block(page, 1).getByRole('button', { name: 'Play from 00:05' }).count()).toBe(1);
    // No media: no player, and the page says where the recording would play.
    expect(await page.locator('.player').count()).toBe(0);
    await page.screenshot({ path: artefact('meeting.png') });
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('tells why the recording stopped and how much the machine could not keep, and nothing when none', async () => {
    const lossy = meeting({
      status: { kind: 'incomplete', reason: 'the recording could not be written: No space left on device', cause: 'diskFull' },
      lost: { pictureSeconds: 41, soundSeconds: 3 },
    });
    const { page, errors } = await open(served, withMeeting(lossy));
    await openMeeting(page);
    expect(await page.locator('.stopped').textContent()).toBe('The recording stopped early because the disk was full.');
    expect(await page.locator('.loss').textContent()).toBe(
      "41 s of this recording's picture and 3 s of its sound could not be saved.",
    );
    expect(await page.locator('.page-head .pill.warn').getAttribute('title')).toBe(
      'the recording could not be written: No space left on device',
    );
    await page.screenshot({ path: artefact('meeting-lost-time.png') });
    expect(errors).toEqual([]);
    await page.context().close();

    const whole = await open(served, withMeeting(meeting({ lost: null })));
    await openMeeting(whole.page);
    expect(await whole.page.locator('.loss').count()).toBe(0);
    expect(await whole.page.locator('.stopped').count()).toBe(0);
    await whole.page.context().close();
  });

  it('gives a crash leftover the length of its file, not of the time until it was recovered', async () => {
    const leftover = meeting({ status: { kind: 'incomplete', reason: 'the app quit unexpectedly' }, durationSeconds: 75 });
    const { page } = await open(served, withMeeting(leftover));
    await openMeeting(page);
    expect((await page.locator('.facts').textContent())?.replace(/\u202f/g, ' ')).toMatch(/^Today 9:20 AM·1:15·Zoom·/);
    await page.context().close();
  });

  it.each([
    [29.8, '0:29', '00:29'],
    [3599.9, '59:59', '59:59'],
    [36_000.4, '10:00:00', '10:00:00'],
  ])('shows a length of %s s alike in the list, the facts and the player', async (seconds, listed, played) => {
    const measured = meeting({ durationSeconds: seconds, media: { audio: '/media/none.m4a', video: null } });
    const s = withMeeting(measured);
    s.recordings.recordings[0]!.durationSeconds = seconds;
    const { page } = await open(served, s);
    await page.getByRole('button', { name: 'Recordings' }).click();
    expect(await page.locator('tr[data-status] td').nth(2).textContent()).toBe(listed);
    await openMeeting(page);
    expect((await page.locator('.facts').textContent())?.split('·')[1]).toBe(listed);
    expect(await page.locator('.ptime').textContent()).toBe(`00:00 / ${played}`);
    await page.context().close();
  });

  it('says Failed, as the list does, when the file of a transcribed recording went away', async () => {
    const gone = meeting({ status: { kind: 'failed', reason: 'Recording file is missing' }, processing: { kind: 'ready' } });
    const s = withMeeting(gone);
    Object.assign(s.recordings.recordings[0]!, { status: gone.status, path: null, bytes: null, durationSeconds: null });
    const { page } = await open(served, s);
    await page.getByRole('button', { name: 'Recordings' }).click();
    const row = page.locator('tr[data-status]').first();
    expect(await row.locator('.status-line').textContent()).toBe('Failed');
    // Its length is unknown in both places, not a length of nothing on its page.
    expect(await row.locator('td').nth(2).textContent()).toBe('—');
    await row.dblclick();
    await page.getByRole('heading', { name: 'Weekly sync', level: 1 }).waitFor();
    // The reason is read with the pill and shows while the keyboard is on it.
    const pill = page.getByRole('note', { name: 'Failed: Recording file is missing' });
    expect(await page.locator('.page-head .pill').count()).toBe(1);
    expect(await pill.locator('.reason').isVisible()).toBe(false);
    await page.getByRole('button', { name: 'Back to Recordings' }).focus();
    await page.keyboard.press('Tab');
    expect(await pill.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await pill.locator('.reason').isVisible()).toBe(true);
    expect(await pill.locator('.reason').textContent()).toBe('Recording file is missing');
    expect((await page.locator('.facts').textContent())?.split('·')[1]).toBe('—');
    await page.context().close();
  });

  it('shows the strip of each processing state with its actions', async () => {
    const failed = (patch: object): Processing => ({
      kind: 'failed', at: 'transcribing', retryAt: null, reason: 'upload refused', attempts: 3, ...patch,
    });
    const cases: [Processing, Cloud, string | null, string[]][] = [
      [{ kind: 'queued' }, 'offline', 'Queued for transcription. Waiting for a connection. The audio uploads to Deepgram after that.', ["Don't process"]],
      [{ kind: 'extracting' }, 'available', 'Extracting audio… The transcript follows once the audio is uploaded.', ["Don't process"]],
      [{ kind: 'transcribing' }, 'available', 'Transcribing… Deepgram is working on the audio.', []],
      [failed({ retryAt: '2025-03-03T14:00:00Z' }), 'offline', 'Waiting to upload. Waiting for a connection. Trying again.', ["Don't process", 'Retry']],
      [failed({}), 'available', 'Transcription failed. upload refused. Gave up after 3 tries. The recording is safe.', ['Retry']],
      [{ kind: 'skipped' }, 'available', 'Not processed. You skipped the upload for this meeting. Only the recording is stored.', ['Transcribe']],
      [{ kind: 'notProcessed' }, 'available', 'Not processed. Only the recording is stored.', ['Transcribe']],
      [{ kind: 'ready' }, 'available', null, []],
    ];
    const { page, fake } = await open(served, withMeeting(meeting({ processing: { kind: 'queued' }, transcript: null })));
    await openMeeting(page);
    for (const [processing, cloud, text, buttons] of cases) {
      await fake.updateStatus({ cloud });
      await page.evaluate(([p, meetingId]) => {
        window.__fake.state.meetings[meetingId as string]!.processing = p as Processing;
        window.__fake.emit('meeting-changed', meetingId);
      }, [processing, id] as const);
      const strip = page.locator('.strip');
      if (text === null) {
        await strip.waitFor({ state: 'detached' });
        continue;
      }
      await strip.filter({ hasText: text }).waitFor();
      expect(await strip.getByRole('button').allTextContents()).toEqual(buttons);
    }
    expect(await page.locator('.empty').textContent()).toBe('No transcript.');
    await page.context().close();
  });

  it('skips and transcribes, disabled while the call runs, then loads again', async () => {
    const { page, fake } = await open(served, withMeeting(meeting({ processing: { kind: 'queued' }, transcript: null })), {
      hold: ['skip_processing'],
    });
    await openMeeting(page);
    expect(await page.locator('.empty').textContent()).toBe('The transcript appears here when Deepgram finishes.');
    await page.getByRole('button', { name: "Don't process" }).click();
    await until(() => fake.calls('skip_processing'), (c) => c.length === 1);
    expect(await page.getByRole('button', { name: "Don't process" }).isDisabled()).toBe(true);
    await fake.release('skip_processing');
    await page.getByRole('button', { name: 'Transcribe' }).and(page.locator(':enabled')).click();
    const calls = await until(() => fake.calls('transcribe'), (c) => c.length === 1);
    expect(calls[0]?.args).toEqual({ id });
    await page.getByText('Queued for transcription.').waitFor();
    await page.context().close();
  });

  it('says when the meeting is gone, and offers another try when it could not open', async () => {
    const s = withMeeting(meeting());
    const { page, fake } = await open(served, s, { fail: [['meeting', 'database is locked']] });
    await openMeeting(page, null);
    await page.getByText('Qovmark could not open this meeting.').waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Weekly sync', level: 1 }).waitFor();
    // A failure after the page was shown keeps it.
    await fake.fail('meeting', 'database is locked');
    await fake.emit('meeting-changed', id);
    await until(() => fake.calls('meeting'), (c) => c.length === 3);
    expect(await page.getByRole('heading', { name: 'Weekly sync', level: 1 }).count()).toBe(1);
    // Another meeting's change does not load this one.
    await fake.emit('meeting-changed', 'another');
    await settled(page);
    expect(await fake.calls('meeting')).toHaveLength(3);
    await page.evaluate((meetingId) => {
      delete window.__fake.state.meetings[meetingId];
      window.__fake.emit('meeting-changed', meetingId);
    }, id);
    await page.getByText('This meeting is gone.').waitFor();
    expect(await page.locator('.transcript').count()).toBe(0);
    await page.getByRole('button', { name: 'Back to Recordings' }).click();
    await page.getByRole('heading', { name: 'Recordings', level: 1 }).waitFor();
    await page.context().close();
  });
});

describe('editing a line', () => {
  it('saves with Enter, cancels with Escape and refuses an empty line', async () => {
    const { page, fake } = await open(served, withMeeting(meeting()));
    await openMeeting(page);
    await block(page, 1).locator('.text').dblclick();
    const editor = page.getByRole('textbox', { name: 'Line text' });
    await editor.waitFor();
    expect(await editor.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.locator('.editor-hints').textContent()).toBe('⏎ save esc cancel');
    await editor.fill('  Yes. The build went out this morning.  ');
    await editor.press('Enter');
    await editor.waitFor({ state: 'detached' });
    expect(await block(page, 1).locator('.text').textContent()).toBe('Yes. The build went out this morning.');
    expect(await block(page, 1).locator('.edited').count()).toBe(1);
    const edits = await until(() => fake.calls('edit_segment'), (c) => c.length === 1);
    expect(edits[0]?.args).toEqual({ id, index: 1, text: 'Yes. The build went out this morning.' });

    // Escape, and an unchanged text, send nothing.
    await block(page, 2).hover();
    await block(page, 2).getByRole('button', { name: 'Edit line' }).click();
    await editor.fill('Something else');
    await editor.press('Escape');
    await editor.waitFor({ state: 'detached' });
    expect(await block(page, 2).locator('.text').textContent()).toBe('Two fixes are left.');
    await block(page, 2).locator('.text').dblclick();
    await editor.press('Enter');
    await editor.waitFor({ state: 'detached' });

    // Blanks: Enter keeps the editor with the error until the next key; leaving cancels.
    await block(page, 4).locator('.text').dblclick();
    await editor.fill('   ');
    await editor.press('Enter');
    const error = page.getByRole('alert');
    expect(await error.textContent()).toBe("Text can't be empty.");
    await editor.press('ArrowLeft');
    await error.waitFor({ state: 'detached' });
    await page.locator('.facts').click();
    await editor.waitFor({ state: 'detached' });
    expect(await block(page, 4).locator('.text').textContent()).toBe('I have one question.');
    expect(await fake.calls('edit_segment')).toHaveLength(1);
    await page.context().close();
  });

  it('shows the stored text again when the back end refuses the edit', async () => {
    const { page, fake } = await open(served, withMeeting(meeting()), { fail: [['edit_segment', 'database is locked']] });
    await openMeeting(page);
    await block(page, 0).locator('.text').dblclick();
    const editor = page.getByRole('textbox', { name: 'Line text' });
    await editor.fill('Changed');
    // Leaving the field saves as well.
    await page.locator('.facts').click();
    await until(() => fake.calls('edit_segment'), (c) => c.length === 1);
    await block(page, 0).locator('.text', { hasText: 'Morning, shall we start?' }).waitFor();
    expect(await block(page, 0).locator('.edited').count()).toBe(0);
    await page.context().close();
  });
});

describe('renaming a speaker', () => {
  it('offers the invite, names every line of the speaker and colours the attendee', async () => {
    const { page, fake } = await open(served, withMeeting(meeting()));
    await openMeeting(page);
    await block(page, 1).getByRole('button', { name: 'Speaker 2' }).click();
    const dialog = page.getByRole('dialog', { name: 'Rename Speaker 2' });
    await dialog.waitFor();
    const input = dialog.getByRole('textbox', { name: 'Speaker name' });
    expect(await input.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await input.getAttribute('placeholder')).toBe('Speaker 2');
    expect(await dialog.locator('.suggestion').allTextContents()).toEqual(['ARAna Ruizana.ruiz@', 'BLBo Lindqvistbo@']);
    expect(await dialog.locator('.pop-foot').textContent()).toBe('Applies to all 2 lines. Leave it empty for "Speaker 2".');
    await input.fill('ruiz');
    expect(await dialog.locator('.suggestion').count()).toBe(1);
    await dialog.getByRole('button', { name: /Ana Ruiz/ }).click();
    await dialog.waitFor({ state: 'detached' });
    const renames = await until(() => fake.calls('rename_speaker'), (c) => c.length === 1);
    expect(renames[0]?.args).toEqual({ id, speaker: { channel: 1, index: 1 }, name: 'Ana Ruiz' });
    expect(await block(page, 1).locator('.name').textContent()).toBe('Ana Ruiz');
    expect(await block(page, 1).locator('.name').getAttribute('class')).toBe('name');
    expect(await page.locator('.facts .avatar').first().getAttribute('class')).toBe('avatar tone-s2');

    // Escape closes without a change; an empty name clears it.
    await block(page, 1).getByRole('button', { name: 'Ana Ruiz' }).click();
    const again = page.getByRole('dialog', { name: 'Rename Ana Ruiz' });
    await again.waitFor();
    await page.keyboard.press('Escape');
    await again.waitFor({ state: 'detached' });
    await block(page, 1).getByRole('button', { name: 'Ana Ruiz' }).click();
    await again.getByRole('textbox').fill('   ');
    await page.keyboard.press('Enter');
    await block(page, 1).locator('.name', { hasText: 'Speaker 2' }).waitFor();
    const all = await until(() => fake.calls('rename_speaker'), (c) => c.length === 2);
    expect(all[1]?.args).toEqual({ id, speaker: { channel: 1, index: 1 }, name: null });
    await page.context().close();
  });

  it('closes when the focus leaves, and loads again when the rename fails', async () => {
    const { page, fake } = await open(served, withMeeting(meeting()), { fail: [['rename_speaker', 'database is locked']] });
    await openMeeting(page);
    await block(page, 4).getByRole('button', { name: 'Speaker 1' }).click();
    await page.getByRole('dialog').waitFor();
    await page.locator('.facts').click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    // The second line of a speaker shows the heading while its popover is open.
    await block(page, 1).getByRole('button', { name: 'Speaker 2' }).click();
    await page.getByRole('dialog').getByRole('textbox').fill('Bo');
    await page.keyboard.press('Enter');
    await until(() => fake.calls('rename_speaker'), (c) => c.length === 1);
    await block(page, 1).locator('.name', { hasText: 'Speaker 2' }).waitFor();
    await page.context().close();
  });
});

describe('markup', () => {
  it('is shown as text in titles, lines, names and attendees', async () => {
    const markup = '<img src=x onerror="window.__pwned=1"><b>Board</b> & co';
    const page0 = meeting({ title: markup, attendees: [{ name: markup, email: 'x@example.com' }] }, [
      segment(0, 0, [1, 0], markup),
    ]);
    page0.transcript!.speakers = [{ key: { channel: 1, index: 0 }, name: markup }];
    const { page } = await open(served, withMeeting(page0));
    await openMeeting(page, null);
    await page.locator('.block').waitFor();
    expect(await page.locator('.page-head h1').textContent()).toBe(markup);
    expect(await block(page, 0).locator('.text').textContent()).toBe(markup);
    expect(await block(page, 0).locator('.name').textContent()).toBe(markup);
    expect(await page.locator('.facts .people').textContent()).toBe('<S<img');
    expect(await page.locator('main img, main b:has-text("Board")').count()).toBe(0);
    expect(await page.evaluate(() => '__pwned' in window)).toBe(false);
    await page.context().close();
  });
});
