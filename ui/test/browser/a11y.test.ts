// axe-core on every screen, light and dark, as the Linux program shows them.

import { describe, expect, it } from 'vitest';
import { open, servedBrowser } from './harness';
import { audit, screens } from './screens';

const served = servedBrowser();

describe('accessibility', () => {
  for (const scheme of ['light', 'dark'] as const) {
    it.each(screens.map((s) => [s.name, s] as const))(`passes on %s, ${scheme}`, async (_, screen) => {
      const { page } = await open(served, screen.state, {
        colorScheme: scheme,
        host: { os: 'linux', browser: 'Chromium' },
      });
      await screen.reach(page);
      expect(await audit(page)).toEqual([]);
      await page.context().close();
    });
  }
});
