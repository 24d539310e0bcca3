import { describe, expect, it } from 'vitest';
import { statusDoc } from '../../src/dev/fixtures';
import {
  clockInterval,
  isSection,
  LoadNumbers,
  pendingSectionTaker,
  permissionsInterval,
  pruneStopping,
  sectionOf,
  sessionKey,
  StatusSequence,
} from '../../src/model/root';
import type { Section } from '../../src/model/types';
import { fileManagerName, osFlag } from '../../src/runtime';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('status numbering', () => {
  it('drops an answer that arrives after an event', () => {
    const seq = new StatusSequence();
    const request = seq.issue();
    expect(seq.accept(seq.issue())).toBe(true); // the event
    expect(seq.accept(request)).toBe(false);
  });

  it('applies an answer that arrives first, then the event', () => {
    const seq = new StatusSequence();
    const request = seq.issue();
    expect(seq.accept(request)).toBe(true);
    expect(seq.accept(seq.issue())).toBe(true);
  });

  it('drops the older of two answers arriving out of order', () => {
    const seq = new StatusSequence();
    const first = seq.issue();
    const second = seq.issue();
    expect(seq.accept(second)).toBe(true);
    expect(seq.accept(first)).toBe(false);
    expect(seq.applied).toBe(second);
  });
});

describe('the pending section', () => {
  function setup(answer: unknown) {
    const listening = deferred<void>();
    const taken = deferred<unknown>();
    let asks = 0;
    let navigations = 0;
    const routes: Section[] = [];
    const take = pendingSectionTaker();
    const run = () =>
      take(
        listening.promise,
        () => {
          asks += 1;
          return taken.promise;
        },
        () => navigations,
        (s) => routes.push(s),
      );
    return {
      listening,
      answer: () => taken.resolve(answer),
      fail: () => taken.reject('no window'),
      navigate: () => (navigations += 1),
      run,
      asks: () => asks,
      routes,
    };
  }

  it('is asked only after the listener is in place, and applied', async () => {
    const t = setup('settings');
    const done = t.run();
    await Promise.resolve();
    expect(t.asks()).toBe(0);
    t.listening.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.asks()).toBe(1);
    t.answer();
    await done;
    expect(t.routes).toEqual(['settings']);
  });

  it('loses to a navigation made while the answer is on its way', async () => {
    const t = setup('settings');
    const done = t.run();
    t.listening.resolve();
    await new Promise((r) => setTimeout(r, 0));
    t.navigate();
    t.answer();
    await done;
    expect(t.routes).toEqual([]);
  });

  it('loses to a navigation made before the listener was in place', async () => {
    const t = setup('recordings');
    const done = t.run();
    t.navigate();
    t.listening.resolve();
    t.answer();
    await done;
    expect(t.routes).toEqual([]);
  });

  it.each([null, 'meeting', 3, { section: 'setup' }])('leaves the route for the answer %j', async (answer) => {
    const t = setup(answer);
    const done = t.run();
    t.listening.resolve();
    t.answer();
    await done;
    expect(t.routes).toEqual([]);
  });

  it('leaves the route when the command fails', async () => {
    const t = setup('setup');
    const done = t.run();
    t.listening.resolve();
    t.fail();
    await done;
    expect(t.routes).toEqual([]);
  });

  it('is asked once per page even when the root mounts twice', async () => {
    const t = setup('upcoming');
    t.listening.resolve();
    t.answer();
    await Promise.all([t.run(), t.run()]);
    await t.run();
    expect(t.asks()).toBe(1);
    expect(t.routes).toEqual(['upcoming']);
  });
});

describe('routes', () => {
  it('maps a meeting route to the recordings section', () => {
    expect(sectionOf({ meeting: 'a1b2' })).toBe('recordings');
    expect(sectionOf('settings')).toBe('settings');
  });

  it('knows the four section names only', () => {
    expect(['setup', 'upcoming', 'recordings', 'settings'].every(isSection)).toBe(true);
    expect([null, 'Settings', 'meeting', 1, {}].some(isSection)).toBe(false);
  });

  it('polls permissions fast on the Set up page only', () => {
    expect(permissionsInterval('setup')).toBe(1500);
    expect(permissionsInterval('upcoming')).toBe(10000);
    expect(permissionsInterval('recordings')).toBe(10000);
  });
});

describe('live sessions', () => {
  it('keys a session by its compact JSON as sent', () => {
    expect(sessionKey({ scheduled: 'ev1' })).toBe('{"scheduled":"ev1"}');
    expect(sessionKey({ unscheduled: { platform: 'slack', startedAt: '2025-03-03T15:00:00Z' } })).toBe(
      '{"unscheduled":{"platform":"slack","startedAt":"2025-03-03T15:00:00Z"}}',
    );
  });

  it('keeps the pressed Stops of sessions still live, the same set when none left', () => {
    const stopping = new Set(['a', 'b']);
    expect(pruneStopping(stopping, ['a', 'b', 'c'])).toBe(stopping);
    expect([...pruneStopping(stopping, ['b'])]).toEqual(['b']);
    expect(pruneStopping(stopping, []).size).toBe(0);
    const none = new Set<string>();
    expect(pruneStopping(none, [])).toBe(none);
  });

  it('ticks every second only while a recording runs', () => {
    const entry = { id: { scheduled: 'e' }, title: 't', platform: 'zoom' as const };
    expect(clockInterval(null)).toBe(30000);
    expect(clockInterval(statusDoc())).toBe(30000);
    expect(clockInterval(statusDoc({ live: [{ ...entry, startedAt: null }] }))).toBe(30000);
    expect(
      clockInterval(
        statusDoc({ live: [{ ...entry, startedAt: null }, { ...entry, startedAt: '2025-03-03T15:00:00Z' }] }),
      ),
    ).toBe(1000);
  });
});

describe('the platform flag', () => {
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';

  it.each([
    ['?os=win', linux, undefined, 'win', 'Explorer'],
    ['?os=mac', windows, undefined, 'win', 'Explorer'],
    ['?os=linux', windows, undefined, 'linux', 'Files'],
    ['?os=mac', linux, 'linux', 'linux', 'Files'],
    ['', linux, 'linux', 'linux', 'Files'],
    ['?os=win', linux, 'linux', 'win', 'Explorer'],
    ['', windows, undefined, 'win', 'Explorer'],
    ['', linux, undefined, 'mac', 'Finder'],
    ['', linux, 'beos', 'mac', 'Finder'],
  ])('query %j, agent %#, host word %j gives %s', (query, agent, host, os, manager) => {
    const flag = osFlag(new URLSearchParams(query), agent, host);
    expect(flag).toBe(os);
    expect(fileManagerName(flag)).toBe(manager);
  });
});

describe('the load numbers', () => {
  it('drop an older answer that arrives last, and every answer after the screen went away', () => {
    const loads = new LoadNumbers();
    const first = loads.issue('a');
    const second = loads.issue('a');
    expect(loads.accept('a', second)).toBe(true);
    expect(loads.accept('a', first)).toBe(false);
    const third = loads.issue('a');
    loads.forget();
    expect(loads.accept('a', third)).toBe(false);
  });

  it('restart for another id', () => {
    const loads = new LoadNumbers();
    loads.issue('a');
    expect(loads.issue('b')).toBe(1);
    expect(loads.accept('a', 1)).toBe(false);
    expect(loads.accept('b', 1)).toBe(true);
  });
});
