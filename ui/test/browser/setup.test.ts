import { describe, expect, it } from 'vitest';
import { permissionRows } from '../../src/dev/fixtures';
import { artefact, open, servedBrowser, until } from './harness';
import { state } from './states';

const served = servedBrowser();

describe('first run', () => {
  it('keeps the Set up page and finishes setup by itself, retrying once', async () => {
    const { page, fake, errors } = await open(
      served,
      state({ setupComplete: false }, { microphone: 'notDetermined', chromeAutomation: 'targetNotRunning' }, { pendingSection: 'recordings' }),
    );
    await page.getByRole('heading', { name: 'Set up Qovmark' }).waitFor();
    expect(await page.getByText('Five steps. Takes about a minute.').count()).toBe(1);
    for (const name of ['Upcoming', 'Recordings', 'Settings']) {
      expect(await page.getByRole('button', { name }).isDisabled()).toBe(true);
    }
    expect(await page.getByRole('button', { name: 'Set up' }).getAttribute('aria-current')).toBe('page');
    // The pending section was asked for, but first run holds the page.
    await until(() => fake.calls('take_section'), (c) => c.length === 1);
    await page.screenshot({ path: artefact('setup-first-run.png') });

    const microphone = page.locator('[data-step="microphone"]');
    expect(await microphone.getAttribute('class')).toContain('active');
    expect(await microphone.locator('.pill').textContent()).toBe('Missing');
    expect(await microphone.locator('.row-hint').textContent()).toBe('Answer the question that comes up.');
    const chrome = page.locator('[data-step="chromeAutomation"]');
    expect(await chrome.locator('.pill').textContent()).toBe('Missing');
    expect(await chrome.getAttribute('class')).toContain('dim');
    expect(await page.getByRole('button', { name: 'Finish' }).isDisabled()).toBe(true);
    expect(await fake.calls('finish_setup')).toHaveLength(0);

    await fake.fail('finish_setup', 'database is locked');
    await microphone.getByRole('button', { name: 'Allow…' }).click();
    const requests = await until(() => fake.calls('request_permission'), (c) => c.length === 1);
    expect(requests[0]?.args).toEqual({ permission: 'microphone' });
    await until(() => fake.calls('finish_setup'), (c) => c.length === 1);
    await page.getByRole('button', { name: 'Finish' }).waitFor();
    expect(await page.getByText('4 of 5 done').count()).toBe(1);

    await page.clock.fastForward(3000);
    await until(() => fake.calls('finish_setup'), (c) => c.length === 2);
    // The second attempt succeeded; the program then reports setup complete.
    await page.getByRole('button', { name: 'Upcoming' }).and(page.locator(':enabled')).waitFor();
    await page.clock.fastForward(10000);
    expect(await fake.calls('finish_setup')).toHaveLength(2);
    // The page stays until Done.
    expect(await page.getByRole('heading', { name: 'Set up Qovmark' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Finish' }).click();
    await page.getByRole('heading', { name: 'Upcoming', level: 1 }).waitFor();
    expect(await page.getByRole('button', { name: 'Set up' }).count()).toBe(0);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('calls finish by itself when all is granted, and Continue waits for the program', async () => {
    const { page, fake } = await open(served, state({ setupComplete: false }), {
      hold: ['finish_setup'],
    });
    await page.getByRole('heading', { name: 'Ready' }).waitFor();
    await until(() => fake.calls('finish_setup'), (c) => c.length === 1);
    await page.getByRole('button', { name: 'Continue' }).click();
    expect(await page.getByRole('heading', { name: 'Set up Qovmark' }).count()).toBe(1);
    await fake.release('finish_setup');
    await page.getByRole('button', { name: 'Settings' }).and(page.locator(':enabled')).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Upcoming', level: 1 }).waitFor();
    await page.context().close();
  });

  it('offers sign-in as the first step and shows its progress', async () => {
    const { page, fake } = await open(served, state({ setupComplete: false, account: 'signedOut' }));
    const google = page.locator('[data-step="google"]');
    await google.getByRole('button', { name: 'Sign In…' }).click();
    await until(() => fake.calls('sign_in'), (c) => c.length === 1);
    const busy = google.getByRole('button', { name: 'Signing In…' });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await google.locator('.row-hint').count()).toBe(0);
    await page.context().close();
  });
});

describe('a lost permission', () => {
  it('shows the attention banner on Upcoming, and Fix… opens Set up in its attention state', async () => {
    const { page, fake } = await open(served, state());
    await page.locator('[data-plan]').first().waitFor();
    expect(await page.locator('.banner').count()).toBe(0);

    await fake.setState({ permissions: permissionRows({ microphone: 'denied' }) });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const banner = page.locator('.banner');
    await banner.waitFor();
    expect(await banner.locator('b').textContent()).toBe('Microphone was turned off.');
    expect(await banner.locator('.banner-lines').textContent()).toBe(
      'Microphone was turned off. Recordings fail until it is back on.',
    );
    expect(await page.getByRole('img', { name: '1 turned off' }).count()).toBe(1);
    await page.screenshot({ path: artefact('upcoming-attention.png') });

    await banner.getByRole('button', { name: 'Fix…' }).click();
    await page.getByRole('heading', { name: 'Qovmark needs attention' }).waitFor();
    expect(await page.getByText('Microphone was turned off. Recordings fail until it is back on.').count()).toBe(1);
    expect(await page.locator('[data-step="microphone"] .pill').textContent()).toBe('Turned off');
    expect(await page.getByRole('button', { name: 'Finish' }).count()).toBe(0);
    expect(await page.locator('.banner').count()).toBe(0);

    // While the request runs, nothing is highlighted and every action waits.
    await fake.hold('request_permission');
    await page.locator('[data-step="microphone"]').getByRole('button', { name: 'Allow…' }).click();
    await page.locator('.row.active').waitFor({ state: 'detached' });
    expect(await page.locator('[data-step="microphone"] button').isDisabled()).toBe(true);
    await fake.release('request_permission');
    await page.getByRole('heading', { name: 'Ready' }).waitFor();
    expect(await page.getByRole('button', { name: 'Set up' }).getAttribute('aria-current')).toBe('page');
    await page.context().close();
  });
});

describe('a screen share the desktop did not keep', () => {
  it('is explained on Set up right after it, not as a permission that was turned off', async () => {
    const { page, errors } = await open(
      served,
      state({}, { screenRecording: 'denied' }, { keepsNoGrant: ['screenRecording'] }),
      { host: { os: 'linux', browser: 'Chromium' } },
    );
    await page.locator('.banner').getByRole('button', { name: 'Fix…' }).click();
    await page.getByRole('heading', { name: 'Qovmark needs attention' }).waitFor();
    expect(await page.getByText('Screen Recording was turned off.', { exact: false }).count()).toBe(1);

    await page.locator('[data-step="screenRecording"]').getByRole('button', { name: 'Share Screen…' }).click();
    const unkept =
      'Your desktop did not keep the screen share. Recordings fail until you share it again with ' +
      '“Remember this selection” (GNOME) or “Allow restoring” (KDE) ticked.';
    await page.getByText(unkept).first().waitFor();
    expect(await page.locator('.setup-head p').textContent()).toBe(unkept);
    expect(await page.locator('[data-step="screenRecording"] .row-hint').textContent()).toBe(unkept);
    expect(await page.getByText('Screen Recording was turned off.', { exact: false }).count()).toBe(0);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('polling the permissions', () => {
  it('does not ask again while the last answer is still awaited', async () => {
    const { page, fake } = await open(served, state({ setupComplete: false }));
    await page.getByRole('heading', { name: 'Set up Qovmark' }).waitFor();
    const before = (await until(() => fake.calls('permissions'), (c) => c.length >= 1)).length;
    await fake.hold('permissions');
    await page.clock.fastForward(1500);
    await until(() => fake.calls('permissions'), (c) => c.length === before + 1);
    // Ten ticks of the Set up page's pace pass while the host has not answered.
    await page.clock.fastForward(15000);
    expect(await fake.calls('permissions')).toHaveLength(before + 1);
    // The window's focus asks all the same.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => fake.calls('permissions'), (c) => c.length === before + 2);
    await fake.release('permissions');
    await page.clock.fastForward(1500);
    await until(() => fake.calls('permissions'), (c) => c.length === before + 3);
    await page.context().close();
  });
});
