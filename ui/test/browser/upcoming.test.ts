import { describe, expect, it } from 'vitest';
import { iso, meetingView, upcoming } from '../../src/dev/fixtures';
import { artefact, minutes, open, servedBrowser, T0, until } from './harness';
import { recordingNow, state } from './states';

const served = servedBrowser();

const rowTexts = (page: import('playwright-core').Page) =>
  page.locator('[data-plan]').evaluateAll((rows) =>
    rows.map((r) => [
      r.getAttribute('data-plan'),
      r.querySelector('.row-time')?.textContent?.replace(/\u202f/g, ' '),
      r.querySelector('.title-line')?.textContent,
      r.querySelector('.pill')?.textContent,
    ]),
  );

describe('Upcoming', () => {
  it("lists today's meetings in start order with what the recorder will do", async () => {
    const { page, errors } = await open(served, state({ ...recordingNow, recordUnscheduled: { slack: true } }));
    await page.locator('[data-plan]').first().waitFor();
    const rows = await rowTexts(page);
    expect(rows.map(([plan, time, title]) => [plan, time, title])).toEqual([
      ['missed', '9:00 AM', 'Team standupMeet'],
      ['recording', '9:55 AM', 'Design reviewZoom'],
      ['watching', '10:05 AM', 'Weekly syncMeet'],
      ['willRecord', '11:30 AM', 'PlanningZoom'],
      ['blocked', '2:00 PM', 'One on oneZoom'],
    ]);
    expect(rows.map((r) => r[3])).toEqual([
      'Not joined',
      expect.stringMatching(/^Recording · 2:\d\d$/),
      'Watching',
      'Will record',
      'Needs Microphone',
    ]);
    expect(await page.locator('[data-plan="missed"]').getAttribute('class')).toContain('dim');
    expect(await page.locator('.section-head').textContent()).toBe(
      'Today, Monday, March 3Calendar synced 12 min ago',
    );
    expect(await page.locator('.note').textContent()).toBe(
      'A meeting records when you join its Zoom or Meet call from 5 min before to 15 min after ' +
        'its start. Slack huddles record too. Change the window in Settings.',
    );
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('says during the meeting that it is not being recorded, and why', async () => {
    const reason = 'screen capture failed: the screen cast sent no picture within 10 s';
    const s = state({
      activity: { kind: 'failed', session: { title: 'Design review', platform: 'zoom' }, reason },
      live: [],
    });
    s.recordings.upcoming = [
      upcoming(meetingView('review', 'Design review', T0 - minutes(5), 'zoom', 60), { kind: 'failed', reason }),
      upcoming(meetingView('planning', 'Planning', T0 + minutes(90), 'zoom'), { kind: 'willRecord' }),
    ];
    const { page, errors } = await open(served, s);
    await page.locator('[data-plan="failed"]').waitFor();
    const failed = page.locator('[data-plan="failed"]');
    expect(await failed.locator('.title-line').textContent()).toBe('Design reviewZoom');
    expect(await failed.locator('.pill').textContent()).toBe('Not recording');
    expect(await failed.locator('.row-desc').textContent()).toBe(reason);
    // The window's own recorder card says the same as the menu-bar menu.
    const card = page.locator('.card[data-activity="failed"]');
    expect(await card.locator('.card-label').textContent()).toBe('Not recording');
    expect(await card.locator('.card-title').textContent()).toBe('Design review');
    expect(await card.locator('.card-sub').textContent()).toBe(reason);
    await page.screenshot({ path: artefact('upcoming-not-recording.png') });
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('follows the sync state and says when there is nothing today', async () => {
    const s = state({ lastSynced: null });
    s.recordings.upcoming = [];
    const { page, fake } = await open(served, s);
    await page.getByText('No meetings with a Zoom or Meet link today.').waitFor();
    expect(await page.locator('.section-head .right').textContent()).toBe('Calendar not synced yet');
    await fake.updateStatus({ account: 'signingIn' });
    await page.locator('.section-head .right', { hasText: 'Signing in…' }).waitFor();
    await fake.updateStatus({ account: 'notConfigured' });
    await page.locator('.section-head .right', { hasText: 'Not signed in' }).waitFor();
    await fake.updateStatus({ account: 'signedOut', tokenUnreadable: 'the keyring is locked' });
    await page
      .locator('.section-head .right', { hasText: 'Google sign-in cannot be read' })
      .waitFor();
    await page.context().close();
  });

  it('asks again when the activity changes, not when only the cloud does', async () => {
    const { page, fake } = await open(served, state());
    await page.locator('[data-plan]').first().waitFor();
    const asked = (await fake.calls('recordings')).length;
    await fake.updateStatus({ cloud: 'offline' });
    await fake.updateStatus({
      activity: { kind: 'watching', meeting: meetingView('sync', 'Weekly sync', T0 + minutes(5), 'meet') },
    });
    await until(() => fake.calls('recordings'), (c) => c.length >= asked + 1);
    await fake.updateStatus({ lastSynced: iso(T0) });
    // Status documents are handled in order, so any request the cloud change made is in by now.
    const calls = await until(() => fake.calls('recordings'), (c) => c.length >= asked + 2);
    expect(calls).toHaveLength(asked + 2);
    await page.context().close();
  });
});

describe('a recording that is losing time', () => {
  it('says so in its row and on its card as soon as the status tells', async () => {
    const { page, fake, errors } = await open(served, state(recordingNow));
    const row = page.locator('[data-plan="recording"]');
    await row.waitFor();
    expect(await row.locator('.losing').count()).toBe(0);
    await fake.updateStatus({ live: [{ ...recordingNow.live[0]!, lost: { pictureSeconds: 12, soundSeconds: 2 } }] });
    await row.locator('.losing').waitFor();
    expect(await row.locator('.losing').textContent()).toBe(
      'The computer is not keeping up: 12 s picture · 2 s sound lost so far.',
    );
    expect(await row.locator('.title-line').textContent()).toBe('Design reviewZoom');
    expect(await row.locator('.pill').textContent()).toMatch(/^Recording · 2:\d\d$/);
    const card = page.locator('.card[data-activity="recording"]');
    expect(await card.locator('.losing').textContent()).toBe('12 s picture · 2 s sound lost');
    await page.screenshot({ path: artefact('upcoming-losing-time.png') });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('the sidebar cards', () => {
  it("Stop calls the command and waits for the session to leave; a refused stop shows Stop again", async () => {
    const { page, fake } = await open(served, state(recordingNow), { hold: ['stop_recording'] });
    const card = page.locator('[data-activity="recording"]');
    await card.waitFor();
    expect(await card.locator('.card-elapsed').textContent()).toMatch(/^2:\d\d$/);
    await card.getByRole('button', { name: 'Stop' }).click();
    const stopping = card.getByRole('button', { name: 'Stopping…' });
    await stopping.waitFor();
    expect(await stopping.isDisabled()).toBe(true);
    const calls = await until(() => fake.calls('stop_recording'), (c) => c.length === 1);
    expect(calls[0]?.args).toEqual({ id: { scheduled: 'review' } });
    await fake.release('stop_recording');
    await card.waitFor({ state: 'detached' });

    await fake.updateStatus(recordingNow);
    await card.waitFor();
    await fake.fail('stop_recording', 'the orchestrator is gone');
    await card.getByRole('button', { name: 'Stop' }).click();
    await until(() => fake.calls('stop_recording'), (c) => c.length === 2);
    await card.getByRole('button', { name: 'Stop' }).and(page.locator(':enabled')).waitFor();
    await page.context().close();
  });

  it('shows saving, watching and next cards', async () => {
    const { page, fake } = await open(
      served,
      state({ live: [{ ...recordingNow.live[0]!, startedAt: null }] }),
    );
    const saving = page.locator('[data-activity="saving"]');
    await saving.waitFor();
    expect(await saving.textContent()).toBe('SavingDesign reviewZoom');
    expect(await saving.getByRole('button').count()).toBe(0);

    await fake.updateStatus({
      live: [],
      activity: { kind: 'watching', meeting: meetingView('sync', 'Weekly sync', T0 + minutes(4), 'meet') },
    });
    await page.locator('[data-activity="watching"]', { hasText: 'Starts in 4 min · Meet' }).waitFor();

    await fake.updateStatus({
      activity: {
        kind: 'idle',
        next: { meeting: meetingView('planning', 'Planning', T0 + minutes(90)), opensAt: iso(T0 + minutes(85)) },
      },
    });
    const next = page.locator('[data-activity="next"]');
    await next.waitFor();
    expect((await next.locator('.card-sub').textContent())?.replace(/\u202f/g, ' ')).toBe(
      '11:30 AM · Zoom · watching from 11:25 AM',
    );

    await fake.updateStatus({ activity: { kind: 'idle', next: null } });
    await next.waitFor({ state: 'detached' });
    expect(await page.locator('.card').count()).toBe(0);
    await page.context().close();
  });
});
