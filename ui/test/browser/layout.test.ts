// What fits where, with the fonts the program ships on Linux: no date, duration, size or button
// of the recordings table is cut from the narrowest window up; a cut title shows whole as its
// tooltip. test/webkit checks the same in the program's own engine, with Debian's default fonts too.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { recordingRow } from '../../src/dev/fixtures';
import { catalogue } from './catalogue';
import { listCuts, twoLines, widestCuts } from './fit';
import { artefact, minutes, open, servedBrowser, T0 } from './harness';
import { state } from './states';

const served = servedBrowser();

/** The face the page's text is drawn in, as the browser resolved it. */
async function renderedFont(page: Page, selector: string): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  await cdp.send('CSS.enable');
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return fonts.map((f) => f.familyName);
}

describe('the recordings table on Linux', () => {
  it.each([800, 1000, 1280])('cuts no date, duration, size or button at %i px', async (width) => {
    // Queued rows say why the upload waits; an incomplete one among them has the longest status.
    const s = state({ cloud: 'signedOut' });
    s.recordings.recordings = [
      recordingRow('blocked', 'Incomplete, queued and blocked', T0 - minutes(30), {
        status: { kind: 'incomplete', reason: 'Qovmark quit while recording' },
        processing: { kind: 'queued' },
      }),
      ...catalogue(),
    ];
    const { page } = await open(served, s, {
      viewport: { width, height: 900 },
      host: { os: 'linux', browser: 'Chromium' },
    });
    await page.getByRole('button', { name: 'Recordings' }).click();
    await page.locator('tr[data-status]').first().waitFor();
    await page.evaluate(() => document.fonts.ready);
    // The shipped face, not a fallback of other measure: scripts/setup.sh installs it.
    expect(await renderedFont(page, 'tr[data-status] td.num')).toEqual(['Inter']);
    await page.screenshot({ path: artefact(`layout-recordings-${width}.png`) });

    // Not a pixel over: the widest texts a column may get, and every row down the list.
    // One line each while the top of the list, with the longest status, is drawn.
    const lines = await page.evaluate(twoLines);
    expect([...(await page.evaluate(widestCuts)), ...(await page.evaluate(listCuts))]).toEqual([]);
    if (width >= 1000) expect(lines).toEqual([]);
    await page.context().close();
  });

  it('shows a cut title whole as its tooltip, and none on a title that fits', async () => {
    const s = state();
    s.recordings.recordings = catalogue();
    const { page } = await open(served, s, { viewport: { width: 800, height: 600 }, host: { os: 'linux' } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    const long = page.locator('tr[data-status] .name-line').nth(1);
    const short = page.locator('tr[data-status] .name-line').nth(0);
    await long.hover();
    expect(await long.getAttribute('title')).toBe('Quarterly planning with the whole product and design group');
    await short.hover();
    expect(await short.getAttribute('title')).toBeNull();
    await page.context().close();
  });

  it('keeps a selected row coloured while the pointer is on it', async () => {
    const s = state();
    s.recordings.recordings = catalogue();
    const { page } = await open(served, s, { host: { os: 'linux' } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    const row = page.locator('tr[data-status]').nth(2);
    const background = () => row.evaluate((r) => getComputedStyle(r).backgroundColor);
    await row.click();
    await page.mouse.move(0, 0);
    const selected = await background();
    await row.hover();
    expect(await background()).toBe(selected);
    await page.context().close();
  });
});

describe('the Set up page', () => {
  it('centres Continue under Ready', async () => {
    const { page } = await open(served, state({ setupComplete: false }), { host: { os: 'linux' } });
    const button = page.getByRole('button', { name: 'Continue' });
    await button.waitFor();
    const [b, f] = await Promise.all([button.boundingBox(), page.locator('.page-foot').boundingBox()]);
    expect(Math.abs(b!.x + b!.width / 2 - (f!.x + f!.width / 2))).toBeLessThan(2);
    await page.context().close();
  });
});

describe('the switches on Linux', () => {
  it('show an off track at 3:1 against their row, and look disabled when they are', async () => {
    const { page } = await open(served, state(), { host: { os: 'linux' } });
    await page.getByRole('button', { name: 'Settings' }).click();
    const slack = page.getByRole('switch', { name: 'Record Slack huddles' });
    await slack.waitFor();
    const contrast = await slack.evaluate((s) => {
      const rgb = (c: string) => c.match(/[\d.]+/g)!.slice(0, 3).map(Number);
      const lum = (c: number[]) =>
        c.map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i]!, 0);
      const a = lum(rgb(getComputedStyle(s).backgroundColor));
      const b = lum(rgb(getComputedStyle(s.closest('.group')!).backgroundColor));
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    });
    expect(contrast).toBeGreaterThanOrEqual(3);
    await page.context().close();

    // Unavailable: the open-at-login switch is disabled and shows it.
    const unavailable = await open(served, state({}, {}, { openAtLogin: 'unavailable' }), { host: { os: 'linux' } });
    await unavailable.page.getByRole('button', { name: 'Settings' }).click();
    const login = unavailable.page.getByRole('switch', { name: 'Open at login' });
    await unavailable.page.getByText('This build cannot open at login.').waitFor();
    expect(await login.isDisabled()).toBe(true);
    expect(Number(await login.evaluate((s) => getComputedStyle(s).opacity))).toBeLessThanOrEqual(0.5);
    await unavailable.page.context().close();
  });
});
