import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { meetingPage, recordingRow } from '../../src/dev/fixtures';
import type { Cloud, RecordingView } from '../../src/model/types';
import { artefact, minutes, open, servedBrowser, T0, until } from './harness';
import { state } from './states';

const served = servedBrowser();

const hour = minutes(60);
const rows: RecordingView[] = [
  recordingRow('r-ready', 'Weekly sync', T0 - minutes(5), { platform: 'meet', processing: { kind: 'ready' } }),
  recordingRow('r-queued', 'Design review', T0 - hour, { platform: null, bytes: 999_999, durationSeconds: 90 }),
  recordingRow('r-extracting', 'Customer call', T0 - 2 * hour, { processing: { kind: 'extracting' } }),
  recordingRow('r-incomplete', 'Board meeting', T0 - 3 * hour, {
    status: { kind: 'incomplete', reason: 'Qovmark quit before the recording was saved', cause: 'crash' },
    lost: { pictureSeconds: 41, soundSeconds: 3 },
    processing: { kind: 'transcribing' },
  }),
  recordingRow('r-failed', 'Retro', T0 - 26 * hour, {
    lost: { pictureSeconds: 12, soundSeconds: 0 },
    processing: { kind: 'failed', at: 'transcribing', retryAt: null, reason: 'upload refused', attempts: 3 },
  }),
  recordingRow('r-retrying', 'Planning', T0 - 49 * hour, {
    processing: { kind: 'failed', at: 'extracting', retryAt: '2025-03-03T16:00:00Z', reason: 'busy', attempts: 1 },
  }),
  recordingRow('r-skipped', 'Interview', T0 - 5 * 24 * hour, { processing: { kind: 'skipped' }, durationSeconds: null }),
  recordingRow('r-missing', 'Lost file', T0 - 400 * 24 * hour, {
    path: null,
    bytes: null,
    durationSeconds: null,
    status: { kind: 'failed', reason: 'Recording file is missing' },
  }),
  recordingRow('failed:{"scheduled":"ev9"}', 'Broken capture', T0 - 401 * 24 * hour, {
    path: null,
    bytes: null,
    durationSeconds: null,
    status: { kind: 'failed', reason: 'no display to record' },
    processing: null,
  }),
];

function withRows(cloud: Cloud = 'available', list = rows) {
  const s = state({ cloud });
  s.recordings.recordings = structuredClone(list);
  s.meetings = {
    'r-ready': meetingPage('r-ready', 'Weekly sync', T0 - minutes(5), null, { processing: { kind: 'ready' } }),
    'r-missing': meetingPage('r-missing', 'Lost file', T0 - 400 * 24 * hour, null, {
      status: { kind: 'failed', reason: 'Recording file is missing' },
    }),
  };
  return s;
}

async function recordings(page: Page) {
  await page.getByRole('button', { name: 'Recordings' }).click();
  await page.locator('tr[data-status]').first().waitFor();
}

const rowOf = (page: Page, title: string) =>
  page.locator('tr[data-status]').filter({ has: page.locator('td.name .t', { hasText: title }) });

const texts = (page: Page) =>
  page.locator('tr[data-status]').evaluateAll((trs) =>
    trs.map((tr) => ({
      status: tr.getAttribute('data-status'),
      processing: tr.getAttribute('data-processing'),
      tooltip: tr.getAttribute('title'),
      cells: [...tr.querySelectorAll('td')].map((td) => (td.textContent ?? '').replace(/\u202f/g, ' ')),
    })),
  );

describe('the recordings table', () => {
  it('shows every recording with its date, size, duration and state', async () => {
    const { page, fake, errors } = await open(served, withRows());
    await recordings(page);
    const got = await texts(page);
    expect(got.map((r) => r.cells)).toEqual([
      ['Weekly syncMeet', 'Today 9:55 AM', '30:34', '734 MB', 'Ready'],
      ['Design review', 'Today 9:00 AM', '1:30', '1000 KB', "Don't process"],
      ['Customer callZoom', 'Today 8:00 AM', '30:34', '734 MB', "Extracting audioDon't process"],
      ['Board meetingZoom', 'Today 7:00 AM', '30:34', '734 MB', 'Incomplete41 s picture · 3 s sound lost'],
      ['RetroZoom', 'Yesterday 8:00 AM', '30:34', '734 MB', 'FailedRetry12 s picture lost'],
      ['PlanningZoom', 'Sat, Mar 1 9:00 AM', '30:34', '734 MB', "FailedRetryDon't process"],
      ['InterviewZoom', 'Wed, Feb 26 10:00 AM', '—', '734 MB', 'Transcribe'],
      ['Lost fileZoom', 'Jan 28, 2024 10:00 AM', '—', '—', 'Failed'],
      ['Broken captureZoom', 'Jan 27, 2024 10:00 AM', '—', '—', 'Failed'],
    ]);
    expect(got.map((r) => [r.status, r.processing, r.tooltip])).toEqual([
      ['saved', 'ready', null],
      ['saved', 'queued', null],
      ['saved', 'extracting', null],
      ['incomplete', 'transcribing', 'Qovmark stopped unexpectedly during the recording (a crash, or it was ended by force).'],
      ['saved', 'failed', null],
      ['saved', 'failed', null],
      ['saved', 'skipped', null],
      ['failed', 'queued', 'Recording file is missing'],
      ['failed', null, 'no display to record'],
    ]);
    // The brief forms: a bare spinner beside Incomplete, a red Retry.
    const incomplete = rowOf(page, 'Board meeting');
    expect(await incomplete.getByRole('img', { name: 'Transcribing' }).getAttribute('title')).toBe('Transcribing');
    // The time lost, beside the row, in the meeting page's words when pointed at.
    expect(await incomplete.locator('.lost').getAttribute('title')).toBe(
      "41 s of this recording's picture and 3 s of its sound could not be saved.",
    );
    const queued = rowOf(page, 'Design review');
    expect(await queued.getByRole('img', { name: 'Queued' }).getAttribute('title')).toBe('Queued');
    expect(await page.locator('.note').textContent()).toBe(
      'Double-click a meeting to open it. Press Space to show its file in Finder.',
    );
    await page.screenshot({ path: artefact('recordings.png') });
    await page.getByRole('button', { name: 'Show in Finder' }).click();
    await until(() => fake.calls('reveal_recordings_folder'), (c) => c.length === 1);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('tells why an upload waits, for every cloud value', async () => {
    const { page, fake } = await open(served, withRows('offline'));
    await recordings(page);
    const blocker = rowOf(page, 'Design review').locator('.blocker');
    const domain = process.env.QOV_ORGANISATION_DOMAIN ?? '';
    const cases: [Cloud, string | null][] = [
      ['offline', 'Waiting for a connection'],
      ['noticePending', 'Read the cloud notice first'],
      ['signedOut', 'Sign in to Google first'],
      ['signInAgain', 'Sign in again for cloud features'],
      ['otherDomain', `Cloud features need a ${domain} account`],
      ['checking', 'Checking your Google account'],
      ['serviceOff', 'Cloud features are off'],
      ['limitReached', "This month's cloud limit is reached"],
      ['dailyLimit', "Today's transcription limit is reached"],
      ['available', null],
    ];
    for (const [cloud, text] of cases) {
      await fake.updateStatus({ cloud });
      if (text === null) {
        await blocker.waitFor({ state: 'detached' });
      } else {
        await blocker.and(page.locator(`[title="${text}"]`)).waitFor();
        expect(await blocker.textContent()).toBe(text);
      }
    }
    await page.context().close();
  });

  it('searches titles, and says when nothing is there', async () => {
    const { page } = await open(served, withRows());
    await recordings(page);
    const search = page.getByRole('searchbox', { name: 'Search recordings' });
    expect(await search.getAttribute('placeholder')).toBe('Search');
    await search.fill('  WEEKLY ');
    await until(() => texts(page), (r) => r.length === 1);
    expect((await texts(page))[0]?.cells[0]).toBe('Weekly syncMeet');
    await search.fill('standup');
    await page.getByText('Nothing matches.').waitFor();
    expect(await page.locator('.note').count()).toBe(1);
    await page.context().close();

    const empty = await open(served, withRows('available', []));
    await empty.page.getByRole('button', { name: 'Recordings' }).click();
    await empty.page
      .getByText('No recordings yet. Each Zoom or Meet call on your calendar is saved here once you join it.')
      .waitFor();
    expect(await empty.page.locator('.note').count()).toBe(0);
    await empty.page.context().close();
  });
});

describe('opening and revealing', () => {
  it('opens a row by double-click or Enter, and reveals its file with Space', async () => {
    const { page, fake } = await open(served, withRows());
    await recordings(page);
    await rowOf(page, 'Weekly sync').dblclick();
    await page.getByRole('heading', { name: 'Weekly sync', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Back to Recordings' }).click();

    const ready = rowOf(page, 'Weekly sync');
    await ready.focus();
    expect(await ready.getAttribute('class')).toBe('selected');
    await page.keyboard.press('Space');
    const reveals = await until(() => fake.calls('reveal'), (c) => c.length === 1);
    expect(reveals[0]?.args).toEqual({ path: '/home/user/Videos/qovmark/r-ready.mp4' });
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Weekly sync', level: 1 }).waitFor();
    await page.context().close();
  });

  it('says in the page why a file or folder could not be shown, and where it is', async () => {
    const { page, fake, errors } = await open(served, withRows(), { host: { os: 'linux', browser: 'Chromium' } });
    await recordings(page);
    // Never the web engine's own alert, which names the page's address as its title.
    const alerts: string[] = [];
    page.on('dialog', (d) => {
      alerts.push(d.message());
      void d.dismiss();
    });
    const none = 'no file manager is installed (Files is in the package nautilus)';
    const said = page.getByRole('alert');
    await fake.fail('reveal_recordings_folder', none);
    await page.getByRole('button', { name: 'Show in Files' }).click();
    await said.waitFor();
    expect(await said.textContent()).toBe(
      `Could not show it in Files: ${none}. The recordings folder is /home/user/Videos/qovmark.`,
    );

    await fake.fail('reveal', 'No application is registered as handling this file.');
    await rowOf(page, 'Weekly sync').focus();
    await page.keyboard.press('Space');
    await said.filter({ hasText: 'registered' }).waitFor();
    expect(await said.textContent()).toBe(
      'Could not show it in Files: No application is registered as handling this file. The file is in /home/user/Videos/qovmark.',
    );

    // Shown once it works: the message goes.
    await page.keyboard.press('Space');
    await said.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Settings' }).click();
    await fake.fail('reveal_recordings_folder', none);
    await page.getByRole('button', { name: 'Show in Files' }).click();
    await said.waitFor();
    expect(await said.textContent()).toBe(
      `Could not show it in Files: ${none}. The recordings folder is /home/user/Videos/qovmark.`,
    );
    expect(alerts).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('keeps Space and Enter for a row itself, and opens only rows with a page', async () => {
    const { page, fake } = await open(served, withRows());
    await recordings(page);
    // A failed capture has no meeting page and no file.
    const broken = rowOf(page, 'Broken capture');
    await broken.dblclick();
    await broken.focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    expect(await page.getByRole('heading', { name: 'Recordings', level: 1 }).count()).toBe(1);
    expect(await fake.calls('reveal')).toEqual([]);
    expect(await fake.calls('meeting')).toEqual([]);

    // Enter on a row's button presses the button.
    await rowOf(page, 'Interview').getByRole('button', { name: 'Transcribe' }).focus();
    await page.keyboard.press('Enter');
    await until(() => fake.calls('transcribe'), (c) => c.length === 1);
    expect(await page.getByRole('heading', { name: 'Recordings', level: 1 }).count()).toBe(1);

    // A double-click in the status cell does not open.
    await rowOf(page, 'Weekly sync').locator('td.status').dblclick();
    expect(await fake.calls('meeting')).toEqual([]);

    // A recording whose file is gone opens on the page that says so.
    await rowOf(page, 'Lost file').dblclick();
    await page.getByText('The recording file is missing.').waitFor();
    expect(await page.locator('.strip').textContent()).toBe(
      'The recording file is missing. Put it back in the recordings folder to transcribe this meeting.',
    );
    await page.context().close();
  });
});

describe('skip and transcribe', () => {
  it('disables the row while the call runs and fetches the list again, also after a failure', async () => {
    const { page, fake } = await open(served, withRows(), { hold: ['skip_processing'] });
    await recordings(page);
    const queued = rowOf(page, 'Design review');
    const asked = (await fake.calls('recordings')).length;
    await queued.getByRole('button', { name: "Don't process" }).click();
    const calls = await until(() => fake.calls('skip_processing'), (c) => c.length === 1);
    expect(calls[0]?.args).toEqual({ id: 'r-queued' });
    expect(await queued.getByRole('button', { name: "Don't process" }).isDisabled()).toBe(true);
    expect(await rowOf(page, 'Retro').getByRole('button', { name: 'Retry' }).isEnabled()).toBe(true);
    await fake.release('skip_processing');
    await queued.getByRole('button', { name: 'Transcribe' }).and(page.locator(':enabled')).waitFor();
    expect(await queued.getAttribute('data-processing')).toBe('skipped');
    expect((await fake.calls('recordings')).length).toBeGreaterThan(asked);

    await fake.fail('transcribe', 'database is locked');
    const before = (await fake.calls('recordings')).length;
    await rowOf(page, 'Retro').getByRole('button', { name: 'Retry' }).click();
    await until(() => fake.calls('recordings'), (c) => c.length > before);
    expect((await fake.calls('transcribe'))[0]?.args).toEqual({ id: 'r-failed' });
    await rowOf(page, 'Retro').getByRole('button', { name: 'Retry' }).and(page.locator(':enabled')).waitFor();
    await page.context().close();
  });
});

describe('refreshing', () => {
  it('asks for the list again on a change event and when the window gets the focus', async () => {
    const { page, fake } = await open(served, withRows());
    await recordings(page);
    expect(await texts(page)).toHaveLength(rows.length);
    const view = withRows().recordings;
    await fake.setState({ recordings: { ...view, recordings: view.recordings.slice(0, 2) } });
    await fake.emit('recordings-changed', null);
    await until(() => texts(page), (r) => r.length === 2);
    await fake.setState({ recordings: { ...view, recordings: view.recordings.slice(0, 1) } });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => texts(page), (r) => r.length === 1);
    await page.context().close();
  });
});
