// The page's words per platform: what a Linux user sees, and the Mac's as they were.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { catalogue } from './catalogue';
import { open, servedBrowser } from './harness';
import { state } from './states';

const served = servedBrowser();

const text = (page: Page) => page.evaluate(() => document.body.innerText);

async function visit(page: Page, section: string): Promise<string> {
  await page.getByRole('button', { name: section, exact: true }).click();
  await page.getByRole('heading', { name: section, level: 1 }).waitFor();
  if (section === 'Recordings') await page.locator('tr[data-status]').first().waitFor();
  if (section === 'Settings') await page.getByText('Starts hidden').waitFor();
  return text(page);
}

function lostChromium() {
  const s = state({ cloud: 'noticePending' }, { accessibility: 'denied', chromeAutomation: 'denied' });
  s.recordings.recordings = catalogue().slice(0, 3);
  return s;
}

describe('on Linux', () => {
  it('names Files, the browser found, the desktop and the computer, never the Mac', async () => {
    const { page } = await open(served, lostChromium(), { host: { os: 'linux', browser: 'Chromium' } });
    const notice = page.getByRole('dialog', { name: 'Meetings are now transcribed' });
    await notice.waitFor();
    const seen = [await text(page)];
    expect(seen[0]).toContain('New in this update');
    expect(seen[0]).toContain('The video never leaves your computer. Only the audio is sent.');
    await page.getByRole('button', { name: 'Continue' }).click();

    const recordings = await visit(page, 'Recordings');
    expect(recordings).toContain('Show in Files');
    expect(recordings).toContain('Press Space to show its file in Files.');
    expect(recordings).toContain('Automation for Chromium was turned off.');
    const settings = await visit(page, 'Settings');
    expect(settings).toContain('Starts hidden in the system tray when you log in.');
    expect(await page.locator('.row', { hasText: 'Save to' }).getByRole('button').textContent()).toBe('Show in Files');

    await page.getByRole('button', { name: 'Set up' }).click();
    const accessibility = page.locator('[data-step="accessibility"]');
    expect(await accessibility.getByRole('button').textContent()).toBe('Turn On');
    const chrome = page.locator('[data-step="chromeAutomation"]');
    expect(await chrome.locator('.row-title').textContent()).toBe('Automation for Chromium');
    seen.push(recordings, settings, await text(page));
    for (const words of seen) {
      for (const mac of ['Finder', 'macOS', 'System Settings', 'your Mac', 'menu bar', 'Google Chrome']) {
        expect(words).not.toContain(mac);
      }
    }
    await page.context().close();
  });
});

describe('a keyring that cannot be read on Linux', () => {
  const locked = "the keyring is locked: unlock it in your desktop's keyring or password manager, or log out and in again";
  const lockedReason =
    "The keyring is locked: unlock it in your desktop's keyring or password manager, or log out and in again.";
  const stillRecords =
    'Meetings synced before still record; calendar sync and transcripts wait until Qovmark can read the sign-in, and resume by themselves.';

  it('says why, and what still records, on the banner, in Settings and on Set up, until a sign-in succeeds', async () => {
    const { page, fake, errors } = await open(served, state({ account: 'signedOut', tokenUnreadable: locked }), {
      host: { os: 'linux', browser: 'Chromium' },
    });
    const banner = page.locator('.banner');
    await banner.waitFor();
    expect(await banner.locator('.banner-lines').textContent()).toBe(
      `Google sign-in cannot be read. ${lockedReason} ${stillRecords}`,
    );

    await visit(page, 'Settings');
    const row = page.locator('[data-account="signedOut"]');
    expect(await row.locator('.row-title').textContent()).toBe('Google sign-in cannot be read');
    expect(await row.locator('.row-desc').textContent()).toBe(`${lockedReason} ${stillRecords}`);

    await page.getByRole('button', { name: 'Set up' }).click();
    await page.getByRole('heading', { name: 'Qovmark needs attention' }).waitFor();
    expect(await page.getByText(`Google sign-in cannot be read. ${lockedReason} ${stillRecords}`).count()).toBe(1);
    const google = page.locator('[data-step="google"]');
    expect(await google.locator('.row-hint').textContent()).toBe(`Google sign-in cannot be read. ${lockedReason}`);
    // The sign-in is kept, not turned off.
    expect(await google.locator('.pill').textContent()).toBe('Unreadable');
    const words = await text(page);
    expect(words).not.toContain('signed out of Google');
    expect(words).not.toContain('No meeting records');
    expect(words).not.toContain('Passwords and Keys');

    // No Secret Service, on a first run: the step says what to install.
    await fake.updateStatus({
      setupComplete: false,
      tokenUnreadable: 'no Secret Service runs on this desktop: install gnome-keyring, then log in again',
    });
    await page.getByRole('heading', { name: 'Set up Qovmark' }).waitFor();
    await google.locator('.row-hint', { hasText: 'No Secret Service' }).waitFor();
    expect(await google.locator('.row-hint').textContent()).toBe(
      'Google sign-in cannot be read. No Secret Service runs on this desktop: install gnome-keyring, then log in again.',
    );

    await fake.updateStatus({ account: 'signedIn', tokenUnreadable: null });
    await page.getByText('cannot be read').waitFor({ state: 'detached' });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('on the Mac', () => {
  it('keeps the Mac’s words', async () => {
    const { page } = await open(served, lostChromium());
    await page.getByRole('dialog', { name: 'Meetings are now transcribed' }).waitFor();
    const notice = await text(page);
    expect(notice).toContain('New in this update');
    expect(notice).toContain('The video never leaves your Mac. Only the audio is sent.');
    await page.getByRole('button', { name: 'Continue' }).click();
    const recordings = await visit(page, 'Recordings');
    expect(recordings).toContain('Show in Finder');
    expect(recordings).toContain('Automation for Google Chrome was turned off.');
    expect(await visit(page, 'Settings')).toContain('Starts hidden in the menu bar when you log in.');
    await page.context().close();
  });

  it('heads the notice the same after a first install’s setup', async () => {
    const { page, fake } = await open(served, state({ setupComplete: false, cloud: 'noticePending' }));
    await page.getByRole('heading', { name: 'Ready' }).waitFor();
    await fake.updateStatus({ setupComplete: true });
    await page.getByRole('dialog', { name: 'Meetings are now transcribed' }).waitFor();
    expect(await text(page)).toContain('New in this update');
    await page.context().close();
  });
});
