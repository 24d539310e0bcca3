import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { meetingView, upcoming } from '../../src/dev/fixtures';
import { artefact, dist, minutes, open, servedBrowser, T0, until, violations } from './harness';
import { recordingNow, state } from './states';

const served = servedBrowser();

describe('the page', () => {
  it('boots under the policy with no console error', async () => {
    const { page, errors } = await open(served, state(recordingNow));
    await page.getByRole('heading', { name: 'Upcoming', level: 1 }).waitFor();
    await page.locator('[data-plan]').first().waitFor();
    expect(await violations(page)).toEqual([]);
    expect(errors).toEqual([]);
    expect(await page.locator('html').getAttribute('data-os')).toBe('mac');
    // The policy is in force: an inline script is refused.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.append(s);
    });
    await until(() => violations(page), (v) => v.length === 1);
    expect(await page.evaluate(() => 'inline' in window || '__inline' in window)).toBe(false);
    await page.context().close();
  });

  it('takes the platform flag from the address', async () => {
    const { page } = await open(served, state(), { path: '/?os=win' });
    await page.getByRole('heading', { name: 'Upcoming' }).waitFor();
    expect(await page.locator('html').getAttribute('data-os')).toBe('win');
    await page.context().close();
  });

  it('takes the Linux program\'s word for its platform', async () => {
    const { page } = await open(served, state(), { host: { os: 'linux', browser: 'Chromium' } });
    await page.getByRole('heading', { name: 'Upcoming' }).waitFor();
    expect(await page.locator('html').getAttribute('data-os')).toBe('linux');
    await page.context().close();
  });

  it('ships without the development stand-in, whose address word then changes nothing', async () => {
    const shipped = readdirSync(join(dist, 'assets')).map((f) => readFileSync(join(dist, 'assets', f), 'utf8'));
    expect(shipped.filter((text) => text.includes('installMock') || text.includes('cannedState'))).toEqual([]);
    const { page, errors } = await open(served, state(), { path: '/?mock' });
    await page.getByRole('heading', { name: 'Upcoming', level: 1 }).waitFor();
    // The page ran on the program's answers, not on canned ones.
    expect(await page.getByText('Quarterly planning').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows markup in titles as text', async () => {
    const markup = '<img src=x onerror="window.__pwned=1"><b>Board</b> & co';
    const s = state({
      ...recordingNow,
      live: [{ ...recordingNow.live[0]!, title: markup }],
    });
    s.recordings.upcoming = [upcoming(meetingView('m', markup, T0 + minutes(30)), { kind: 'willRecord' })];
    const { page } = await open(served, s);
    const row = page.locator('[data-plan="willRecord"]');
    await row.waitFor();
    expect(await row.locator('.t').textContent()).toBe(markup);
    expect(await page.locator('.card-title').textContent()).toBe(markup);
    expect(await page.locator('main img, .sidebar img, main b:has-text("Board")').count()).toBe(0);
    expect(await page.evaluate(() => '__pwned' in window)).toBe(false);
    await page.context().close();
  });

  it('renders light and dark', async () => {
    const backgrounds: string[] = [];
    for (const colorScheme of ['light', 'dark'] as const) {
      const { page, errors } = await open(served, state(recordingNow), { colorScheme });
      await page.locator('[data-plan="recording"]').waitFor();
      backgrounds.push(await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
      await page.screenshot({ path: artefact(`upcoming-${colorScheme}.png`) });
      expect(errors).toEqual([]);
      await page.context().close();
    }
    expect(backgrounds).toEqual(['rgb(243, 243, 243)', 'rgb(42, 42, 44)']);
  });

  it('moves the window from the sidebar but not from its buttons', async () => {
    const { page, fake } = await open(served, state());
    await page.getByRole('heading', { name: 'Upcoming' }).waitFor();
    await page.locator('.sidebar').click({ position: { x: 100, y: 20 } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    await page.locator('.page-head').click({ position: { x: 200, y: 20 } });
    expect(await fake.drags()).toBe(2);
    await page.context().close();
  });
});

describe('navigation', () => {
  it('opens the section the program kept for the window, then follows navigate events', async () => {
    const { page, fake } = await open(served, state({}, {}, { pendingSection: 'settings' }));
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    expect(await fake.calls('take_section')).toHaveLength(1);
    // A control of the page shown before holds the focus; the section chosen from the menu takes it.
    await page.getByRole('button', { name: 'Upcoming' }).focus();
    await fake.emit('navigate', 'recordings');
    await page.getByRole('heading', { name: 'Recordings', level: 1 }).waitFor();
    expect(await page.getByRole('button', { name: 'Recordings' }).getAttribute('aria-current')).toBe('page');
    await until(
      () => page.evaluate(() => document.activeElement?.textContent),
      (text) => text === 'Recordings',
    );
    await page.context().close();
  });
});

describe('the cloud notice', () => {
  it('shows until acknowledged, and again when that fails', async () => {
    const { page, fake } = await open(served, state({ cloud: 'noticePending' }));
    const sheet = page.getByRole('dialog', { name: 'Meetings are now transcribed' });
    await sheet.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Continue');
    await fake.fail('acknowledge_cloud_notice', 'database is locked');
    await sheet.getByRole('button', { name: 'Continue' }).click();
    await until(() => fake.calls('acknowledge_cloud_notice'), (c) => c.length === 1);
    await sheet.waitFor();
    await sheet.getByRole('button', { name: 'Continue' }).click();
    await sheet.waitFor({ state: 'detached' });
    expect(await fake.calls('acknowledge_cloud_notice')).toHaveLength(2);
    await page.context().close();
  });

  it('is not shown during first-run setup', async () => {
    const { page } = await open(served, state({ cloud: 'noticePending', setupComplete: false }, { microphone: 'denied' }));
    await page.getByRole('heading', { name: 'Set up Qovmark' }).waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.context().close();
  });
});
