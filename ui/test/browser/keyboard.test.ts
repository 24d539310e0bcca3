// The keyboard alone: the focus lands where the user goes on after each action (the table in
// ./focus, which test/webkit runs in the program's engine too), comes back to what opened an
// editor, a popover or the cloud notice, stays inside the notice, reaches the player past a long
// transcript, and the arrow keys move through the recordings (also faster than the list redraws)
// and step the minutes.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { describeFocus, focusCases, focusControl, heldCases, type Press, title as focusTitle } from './focus';
import { open, servedBrowser, settled, until } from './harness';
import { everyday, meeting } from './screens';
import { state } from './states';

const served = servedBrowser();

/** A description of the focused element, to compare with the one expected. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    const segment = e.closest('[data-segment]')?.getAttribute('data-segment');
    const name = e.getAttribute('aria-label') ?? e.textContent?.trim() ?? '';
    return `${e.tagName.toLowerCase()}${segment ? ` in line ${segment}` : ''}: ${name}`;
  });

/** Each step's control focused, then Enter on it, as a keyboard user goes. */
async function pressSteps(page: Page, steps: Press[]) {
  for (const step of steps) {
    await until(() => page.evaluate(focusControl, step), (focused) => focused);
    await page.keyboard.press('Enter');
  }
}

async function openMeeting(page: Page) {
  await page.getByRole('button', { name: 'Recordings' }).click();
  await page.locator('tr[data-status]').first().dblclick();
  await page.locator('[data-segment="0"]').waitFor();
}

describe('the focus after an action by keyboard', () => {
  it.each(focusCases.map((c) => [c.action, c] as const))('%s: lands where the user goes on', async (_, c) => {
    const { page } = await open(served, c.state, { viewport: { width: 1000, height: 640 }, host: { os: 'linux' } });
    await page.locator('main h1').waitFor({ state: 'attached' });
    await pressSteps(page, c.steps);
    await until(() => page.evaluate(describeFocus), (f) => f === c.lands);
    await page.context().close();
  });
});

describe('the focus on a control whose command is awaited', () => {
  it.each(heldCases.map((c) => [c.action, c] as const))('%s: stays, and goes on after the answer', async (_, c) => {
    const { page, fake } = await open(served, c.state, {
      viewport: { width: 1000, height: 640 },
      hold: [c.hold],
      host: { os: 'linux', browser: 'Chromium' },
    });
    await page.locator('main h1').waitFor({ state: 'attached' });
    await pressSteps(page, c.steps);
    await until(() => page.evaluate(focusControl, c.control), (focused) => focused);
    await page.keyboard.press(c.key);
    await until(() => fake.calls(c.hold), (calls) => calls.length === 1);
    await settled(page);
    expect(await page.evaluate(describeFocus)).toBe(c.during);
    // A second press while the answer is awaited sends nothing more.
    await page.keyboard.press(c.key);
    await settled(page);
    expect((await fake.calls(c.hold)).length).toBe(1);
    await fake.release(c.hold);
    await until(() => page.evaluate(describeFocus), (f) => f === c.lands);
    await page.context().close();
  });

  it('lets a switch be pressed again once its answer came', async () => {
    const { page, fake } = await open(served, state(), { hold: ['set_open_at_login'] });
    await page.getByRole('button', { name: 'Settings' }).click();
    const toggle = page.getByRole('switch', { name: 'Open at login' });
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'false');
    await toggle.focus();
    await page.keyboard.press(' ');
    await until(() => fake.calls('set_open_at_login'), (calls) => calls.length === 1);
    await fake.release('set_open_at_login');
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'true');
    await page.keyboard.press(' ');
    await until(() => toggle.getAttribute('aria-checked'), (v) => v === 'false');
    expect((await fake.calls('set_open_at_login')).map((c) => c.args.on)).toEqual([true, false]);
    await page.context().close();
  });
});

describe('the focus', () => {
  it('lands on the row left when Back comes before the meeting page has settled', async () => {
    const { page } = await open(served, everyday(), { viewport: { width: 1000, height: 640 } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    await until(() => page.evaluate(focusControl, { row: focusTitle }), (f) => f);
    // Back is pressed in the task that draws the meeting page, before its effects have run, as
    // on a loaded machine.
    await page.evaluate(
      () =>
        new Promise<void>((done) => {
          const seen = new MutationObserver(() => {
            const back = document.querySelector<HTMLButtonElement>('button[aria-label="Back to Recordings"]');
            if (!back) return;
            seen.disconnect();
            back.focus();
            back.click();
            done();
          });
          seen.observe(document.body, { subtree: true, childList: true });
          document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        }),
    );
    await until(() => page.evaluate(describeFocus), (f) => f === `row: ${focusTitle}`);
    await page.context().close();
  });

  it('goes to the strip, not the title, when it was lost while Retry on the strip ran', async () => {
    const retry = focusCases.find((c) => c.action === 'Retry on the failed strip')!;
    const { page, fake } = await open(served, retry.state, { viewport: { width: 1000, height: 640 }, hold: ['transcribe'] });
    await pressSteps(page, retry.steps);
    await until(() => fake.calls('transcribe'), (calls) => calls.length === 1);
    // A click on the page's background while the answer is awaited.
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await fake.release('transcribe');
    await until(() => page.evaluate(describeFocus), (f) => f === retry.lands);
    await page.context().close();
  });

  it('comes back to the edit button when the line editor closes by Enter or Escape', async () => {
    const { page, fake } = await open(served, everyday());
    await openMeeting(page);
    for (const key of ['Escape', 'Enter']) {
      await page.locator('[data-segment="2"] .edit').focus();
      await page.keyboard.press('Enter');
      expect(await focused(page)).toBe('textarea in line 2: Line text');
      await page.keyboard.type(' Indeed.');
      await page.keyboard.press(key);
      await until(() => focused(page), (f) => f === 'button in line 2: Edit line');
    }
    expect((await fake.calls('edit_segment')).length).toBe(1);
    await page.context().close();
  });

  it('comes back to the name when the rename popover closes, and shows on a suggestion', async () => {
    const { page } = await open(served, everyday());
    await openMeeting(page);
    await page.locator('[data-segment="1"] .name').focus();
    await page.keyboard.press('Enter');
    const popover = page.getByRole('dialog', { name: 'Rename Speaker 1' });
    await popover.waitFor();
    expect(await popover.getByRole('heading', { name: 'Rename Speaker 1' }).count()).toBe(1);
    expect(await focused(page)).toBe('input in line 1: Speaker name');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toMatch(/^button in line 1: AR/);
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
    expect(outline).toBe('solid');
    await page.keyboard.press('Escape');
    await until(() => focused(page), (f) => f === 'button in line 1: Speaker 1');
    await page.context().close();
  });

  it('stays inside the cloud notice and comes back to the page after Continue', async () => {
    const { page, fake } = await open(served, state({ cloud: 'noticePending' }));
    const notice = page.getByRole('dialog', { name: 'Meetings are now transcribed' });
    await notice.waitFor();
    expect(await focused(page)).toBe('button: Continue');
    for (const key of ['Tab', 'Shift+Tab', 'Tab', 'Tab']) {
      await page.keyboard.press(key);
      expect(await focused(page)).toBe('button: Continue');
    }
    await page.keyboard.press('Enter');
    await notice.waitFor({ state: 'detached' });
    await until(() => focused(page), (f) => f === 'button: Upcoming');
    expect((await fake.calls('acknowledge_cloud_notice')).length).toBe(1);
    await page.context().close();
  });

  it('reaches the player past a 400-line transcript in two keys', async () => {
    const { page } = await open(served, everyday(meeting(400)));
    await openMeeting(page);
    await page.getByRole('button', { name: 'Back to Recordings' }).focus();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('button: Skip to player');
    await page.keyboard.press('Enter');
    expect(await focused(page)).toBe('button: Play');
    await page.context().close();
  });
});

describe('the arrow keys', () => {
  it('move the selected recording and keep it in sight under the header', async () => {
    const { page } = await open(served, everyday(), { viewport: { width: 860, height: 480 } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    await page.locator('tr[data-status]').first().focus();
    const selected = () =>
      page.evaluate(() => {
        const row = document.querySelector<HTMLElement>('tr.selected')!;
        const r = row.getBoundingClientRect();
        const head = document.querySelector('.recordings thead')!.getBoundingClientRect();
        const body = document.querySelector('.page-body')!.getBoundingClientRect();
        return {
          // Each row of the catalogue has a date of its own.
          date: row.children[1]!.textContent,
          focused: document.activeElement === row,
          inSight: r.top >= head.bottom - 0.5 && r.bottom <= body.bottom + 0.5,
        };
      });
    // The rows first drawn; those further down come into the document as the list scrolls.
    const dates = await page.locator('tr[data-status] > td:nth-child(2)').allTextContents();
    const passed = [dates[0]];
    for (let i = 1; i <= 24; i++) {
      await page.keyboard.press('ArrowDown');
      const got = await selected();
      expect(got).toMatchObject({ focused: true, inSight: true });
      if (i < dates.length) expect(got.date).toBe(dates[i]);
      expect(passed).not.toContain(got.date);
      passed.push(got.date);
    }
    for (let i = 23; i >= 0; i--) {
      await page.keyboard.press('ArrowUp');
      expect(await selected()).toEqual({ date: passed[i], focused: true, inSight: true });
    }
    await page.context().close();
  });

  it('step onto rows not drawn yet when the presses come faster than the list redraws', async () => {
    const { page } = await open(served, everyday(), { viewport: { width: 860, height: 480 } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    await page.locator('tr[data-status]').first().focus();
    const presses = (await page.locator('tr[data-status]').count()) + 4;
    // All in one task: the page renders after each press, but handles no scroll in between, as
    // when a busy machine skips frames.
    const dates = await page.evaluate(async (n) => {
      const seen: (string | null | undefined)[] = [];
      for (let i = 0; i < n; i++) {
        const down = { key: 'ArrowDown', bubbles: true, cancelable: true };
        document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', down));
        await new Promise<void>((resolve) => queueMicrotask(resolve));
        seen.push(document.querySelector('tr.selected')?.children[1]?.textContent);
      }
      return seen;
    }, presses);
    expect(new Set(dates).size).toBe(presses);
    await page.context().close();
  });

  it.each([
    ['the last', 40],
    ['a middle', 15],
  ])('leave %s row wholly in sight after its meeting and Back at 800 × 480', async (_, downs) => {
    const { page } = await open(served, everyday(), { viewport: { width: 800, height: 480 }, host: { os: 'linux' } });
    await page.getByRole('button', { name: 'Recordings' }).click();
    await page.locator('tr[data-status]').first().focus();
    for (let i = 0; i < downs; i++) await page.keyboard.press('ArrowDown');
    const title = await page.evaluate(() => document.activeElement!.querySelector('.t')!.textContent);
    await page.keyboard.press('Enter');
    // The stand-in knows one meeting's page; the others read "This meeting is gone.", which has
    // the same Back.
    await page.getByRole('button', { name: 'Back to Recordings' }).press('Enter');
    const sight = () =>
      page.evaluate(() => {
        const row = document.activeElement as HTMLElement;
        if (!row.matches('tr[data-status]')) return { title: null, inSight: false };
        const r = row.getBoundingClientRect();
        const head = document.querySelector('.recordings thead')!.getBoundingClientRect();
        const body = document.querySelector('.page-body')!.getBoundingClientRect();
        return { title: row.querySelector('.t')!.textContent, inSight: r.top >= head.bottom - 0.5 && r.bottom <= body.bottom + 0.5 };
      });
    await until(sight, (s) => s.inSight);
    expect(await sight()).toEqual({ title, inSight: true });
    await page.context().close();
  });

  it('step the minutes of the watch window', async () => {
    const { page, fake } = await open(served, state());
    await page.getByRole('button', { name: 'Settings' }).click();
    const field = page.getByRole('spinbutton', { name: 'Start watching' });
    await field.focus();
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowDown');
    await until(() => fake.calls('set_watch_window'), (c) => c.length === 3);
    const sent = (await fake.calls('set_watch_window')).map((c) => (c.args.watchWindow as { before: number }).before);
    expect(sent).toEqual([6, 7, 6]);
    expect(await field.inputValue()).toBe('6');
    await page.context().close();
  });
});
