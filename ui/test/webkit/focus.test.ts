// Where the focus lands after each action done by keyboard, in the program's own engine with
// Debian's default fonts: the table of actions chromium's tests also run.

import { describe, expect, it } from 'vitest';
import { describeFocus, focusCases, heldCases } from '../browser/focus';
import { onLinux, press, servedEngines } from './engine';

const engines = servedEngines(['dejavu']);

describe('the focus in WebKitGTK', () => {
  it.each(focusCases.map((c) => [c.action, c] as const))('after %s', async (_, c) => {
    const v = engines.view('dejavu');
    await v.open(c.state, { width: 1000, height: 640, host: onLinux });
    for (const step of c.steps) await press(v, step);
    const deadline = Date.now() + 10000;
    let got = await v.evaluate(describeFocus);
    while (got !== c.lands && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 25));
      got = await v.evaluate(describeFocus);
    }
    expect(got).toBe(c.lands);
  });
});

describe('the focus in WebKitGTK while an answer is awaited', () => {
  it.each(heldCases.map((c) => [c.action, c] as const))('on %s', async (_, c) => {
    const v = engines.view('dejavu');
    await v.open(c.state, { width: 1000, height: 640, host: onLinux });
    const command = JSON.stringify(c.hold);
    await v.run(`window.__fake.hold(${command})`);
    for (const step of c.steps) await press(v, step);
    await press(v, c.control, c.key === ' ' ? 'space' : 'Return');
    await v.until(`return window.__fake.calls.filter((x) => x.command === ${command}).length === 1`);
    await v.run('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0))))');
    expect(await v.evaluate(describeFocus)).toBe(c.during);
    await v.run(`window.__fake.release(${command})`);
    await v.until(`return (${describeFocus.toString()})() === ${JSON.stringify(c.lands)}`);
  });
});
