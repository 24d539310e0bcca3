import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Account } from '../../src/model/types';
import { artefact, open, servedBrowser, settled, until } from './harness';
import { state } from './states';

const served = servedBrowser();

async function settings(page: Page) {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
}

const field = (page: Page, name: string) => page.getByRole('spinbutton', { name, exact: true });
const watchCalls = async (fake: { calls: (c: string) => Promise<{ args: Record<string, unknown> }[]> }) =>
  (await fake.calls('set_watch_window')).map((c) => c.args.watchWindow);

describe('the watch window', () => {
  it('commits typed minutes rounded and held in the limits, or puts the value back', async () => {
    const { page, fake, errors } = await open(served, state());
    await settings(page);
    const start = field(page, 'Start watching');
    expect(await start.inputValue()).toBe('5');
    expect(await page.locator('.note').textContent()).toBe(
      'Qovmark looks for a Zoom or Meet join from 9:55 to 10:15 for a 10:00 meeting. A recording runs until you leave, even past the window.',
    );
    await start.fill('75');
    await start.press('Enter');
    await until(() => watchCalls(fake), (c) => c.length === 1);
    expect(await start.inputValue()).toBe('60');
    expect(await page.locator('.example').textContent()).toBe('9:00 to 10:15');

    const stop = field(page, 'Stop watching');
    await stop.fill('12.5');
    await stop.press('Tab');
    await until(() => watchCalls(fake), (c) => c.length === 2);
    expect(await stop.inputValue()).toBe('13');

    // Empty or no number: the value comes back and nothing is sent.
    await stop.fill('');
    await start.click();
    expect(await stop.inputValue()).toBe('13');
    await start.fill('soon');
    await start.press('Enter');
    expect(await start.inputValue()).toBe('60');
    await start.fill('7');
    await start.press('Escape');
    expect(await start.inputValue()).toBe('60');
    expect(await watchCalls(fake)).toEqual([
      { before: 60, afterStart: 15 },
      { before: 60, afterStart: 13 },
    ]);
    await page.screenshot({ path: artefact('settings.png'), fullPage: true });
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('sends nothing for ▼ at 0, and quick changes one after another in order', async () => {
    const { page, fake } = await open(served, state({ watchWindow: { before: 0, afterStart: 15 } }), {
      hold: ['set_watch_window'],
    });
    await settings(page);
    await page.getByRole('button', { name: 'Start watching down' }).click();
    expect(await field(page, 'Start watching').inputValue()).toBe('0');

    const up = page.getByRole('button', { name: 'Stop watching up' });
    await up.click();
    await up.click();
    await up.click();
    // Shown at once; the second call waits for the first to end.
    expect(await field(page, 'Stop watching').inputValue()).toBe('18');
    expect(await page.locator('.example').textContent()).toBe('10:00 to 10:18');
    // Leaving the screen and coming back keeps the order too.
    await page.getByRole('button', { name: 'Upcoming' }).click();
    await settings(page);
    await up.click();
    await settled(page);
    expect(await watchCalls(fake)).toEqual([{ before: 0, afterStart: 16 }]);
    await fake.release('set_watch_window');
    await until(() => watchCalls(fake), (c) => c.length === 4);
    expect(await watchCalls(fake)).toEqual([
      { before: 0, afterStart: 16 },
      { before: 0, afterStart: 17 },
      { before: 0, afterStart: 18 },
      { before: 0, afterStart: 19 },
    ]);
    await page.context().close();
  });
});

describe('open at login', () => {
  it('changes with the switch and says why it failed', async () => {
    const { page, fake } = await open(served, state());
    await settings(page);
    const toggle = page.getByRole('switch', { name: 'Open at login' });
    await page.getByText('Starts hidden in the menu bar when you log in.').waitFor();
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await toggle.click();
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'true');
    expect((await fake.calls('set_open_at_login'))[0]?.args).toEqual({ on: true });

    await fake.fail('set_open_at_login', 'the login item could not be written');
    const fetched = (await fake.calls('open_at_login')).length;
    await toggle.click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe('Could not change: the login item could not be written');
    // Fetched again, and the error stays.
    await until(() => fake.calls('open_at_login'), (c) => c.length === fetched + 1);
    await settled(page);
    expect(await alert.count()).toBe(1);
    expect(await toggle.getAttribute('aria-checked')).toBe('true');

    await fake.setState({ openAtLogin: 'unavailable' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByText('This build cannot open at login.').waitFor();
    expect(await toggle.isDisabled()).toBe(true);
    await page.context().close();
  });

  it('does not fetch while a change runs, and drops a fetch answer older than a change', async () => {
    const { page, fake } = await open(served, state(), { hold: ['set_open_at_login'] });
    await settings(page);
    const toggle = page.getByRole('switch', { name: 'Open at login' });
    await until(() => toggle.isEnabled(), (v) => v);
    await toggle.click();
    await until(() => fake.calls('set_open_at_login'), (c) => c.length === 1);
    expect(await toggle.isDisabled()).toBe(true);
    expect(await toggle.getAttribute('class')).toBe('switch busy');
    const fetched = (await fake.calls('open_at_login')).length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await settled(page);
    expect(await fake.calls('open_at_login')).toHaveLength(fetched);
    await fake.release('set_open_at_login');
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'true');

    // A fetch asked before a change answers after it: its value is stale.
    await fake.hold('open_at_login');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => fake.calls('open_at_login'), (c) => c.length === fetched + 1);
    await toggle.click();
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'false');
    await fake.setState({ openAtLogin: 'needsApproval' });
    await fake.release('open_at_login');
    await settled(page);
    expect(await page.getByText('Allow Qovmark in System Settings > General > Login Items.').count()).toBe(0);
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await page.context().close();
  });
});

describe('Slack huddles', () => {
  it('stores the switch, and shows a failed change under it', async () => {
    const { page, fake } = await open(served, state(), { hold: ['set_record_unscheduled'] });
    await settings(page);
    const toggle = page.getByRole('switch', { name: 'Record Slack huddles' });
    await toggle.click();
    await until(() => fake.calls('set_record_unscheduled'), (c) => c.length === 1);
    expect(await toggle.isDisabled()).toBe(true);
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await fake.release('set_record_unscheduled');
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'true');
    expect((await fake.calls('set_record_unscheduled'))[0]?.args).toEqual({ recordUnscheduled: { slack: true } });

    await fake.fail('set_record_unscheduled', 'database is locked');
    await toggle.click();
    await page.getByRole('alert').filter({ hasText: 'Could not save: database is locked' }).waitFor();
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
    expect(await toggle.isEnabled()).toBe(true);
    await page.context().close();
  });
});

describe('the account and the rest', () => {
  it('shows a row for every account value with its actions', async () => {
    const { page, fake } = await open(served, state());
    await settings(page);
    const row = page.locator('[data-account]');
    const cases: [Account, string, string, string[]][] = [
      ['signedIn', 'Signed in', 'Calendar synced 12 min ago', ['Sign Out']],
      ['signInAgain', 'Sign in again for cloud features', 'Calendar synced 12 min ago', ['Sign In Again…', 'Sign Out']],
      ['signingInAgain', 'Signing in again', 'Finish signing in in your browser. Calendar synced 12 min ago.', ['Sign Out']],
      ['signingIn', 'Signing in', 'Finish signing in in your browser.', []],
      ['notConfigured', 'Not available', 'Google sign-in is not configured in this build.', []],
      ['signedOut', 'Not signed in', "Sign in to see and record your calendar's meetings.", ['Sign In…']],
    ];
    for (const [account, title, description, buttons] of cases) {
      await fake.updateStatus({ account });
      await page.locator(`[data-account="${account}"]`).waitFor();
      expect(await row.locator('.row-title').textContent()).toBe(title);
      expect(await row.locator('.row-desc').textContent()).toBe(description);
      expect(await row.getByRole('button').allTextContents()).toEqual(buttons);
    }
    await row.getByRole('button', { name: 'Sign In…' }).click();
    await until(() => fake.calls('sign_in'), (c) => c.length === 1);
    await fake.updateStatus({ account: 'signedIn' });
    await row.getByRole('button', { name: 'Sign Out' }).click();
    await until(() => fake.calls('sign_out'), (c) => c.length === 1);
    await page.context().close();
  });

  it('shows the folder and the permissions, and names the Windows places', async () => {
    const { page, fake } = await open(
      served,
      state({}, { microphone: 'denied', chromeAutomation: 'targetNotRunning', accessibility: 'notInstalled' }),
      { path: '/?os=win' },
    );
    await settings(page);
    expect(await page.locator('.row-desc.path').getAttribute('title')).toBe('/home/user/Videos/qovmark');
    await page.getByRole('button', { name: 'Show in Explorer' }).click();
    await until(() => fake.calls('reveal_recordings_folder'), (c) => c.length === 1);
    await page.getByText('Starts hidden in the system tray when you log in.').waitFor();
    const permissions = await page.locator('li[data-step]').evaluateAll((rows) =>
      rows.map((r) => [r.getAttribute('data-step'), r.querySelector('.pill')?.textContent, r.querySelector('button')?.textContent ?? null]),
    );
    expect(permissions).toEqual([
      ['screenRecording', 'Granted', null],
      ['microphone', 'Missing', 'Fix…'],
      ['accessibility', 'Not needed', null],
      ['chromeAutomation', 'Not running', 'Fix…'],
    ]);
    await page.locator('li[data-step="chromeAutomation"]').getByRole('button', { name: 'Fix…' }).click();
    await page.getByRole('heading', { name: 'Qovmark needs attention' }).waitFor();
    await page.context().close();
  });
});
