// axe-core on every screen, light and dark, as the Linux program shows them.

import { describe, expect, it } from 'vitest';
import { open, servedBrowser } from './harness';
import { audit, screens } from './screens';

const served = servedBrowser();

describe('accessibility', () => {
  it.each(screens.map((s) => [s.name, s] as const))('passes on %s, light and dark', async (_, screen) => {
    const { page } = await open(served, screen.state, { host: { os: 'linux', browser: 'Chromium' } });
    await screen.reach(page);
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect({ light: await audit(page) }).toEqual({ light: [] });
    // One level-one heading on every page, also one still loading, gone or failed.
    expect(await page.locator('h1').count()).toBe(1);
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await background()).not.toBe(light);
    expect({ dark: await audit(page) }).toEqual({ dark: [] });
    await page.context().close();
  });
});
