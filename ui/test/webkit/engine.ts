// The page in the program's own engine: WebKitGTK 4.1 in a GTK window (view.cpp beside this) on a
// private X server, with the fonts of a given font configuration only and the stand-in program
// injected as in chromium. One engine is started per font configuration and reused by every
// state a test file opens.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, vi } from 'vitest';
import type { FakeState } from '../../src/dev/fakeHost';
import { focusControl, type Press } from '../browser/focus';
import { injected, serve, T0 } from '../browser/harness';

/** The fonts a font configuration holds: Debian's default only, or that and the shipped face. */
export type Fonts = 'dejavu' | 'inter';

const fontFolders: Record<Fonts, string[]> = {
  dejavu: ['/usr/share/fonts/truetype/dejavu'],
  inter: ['/usr/share/fonts/truetype/dejavu', '/usr/share/fonts/opentype/inter'],
};

/** Built beside the program; the ctest entry names it. */
const viewer = process.env.QOV_WEBKIT_VIEW;

// The page's clock starts at T0 and runs on; chromium's tests install the same start.
const clock = `(() => {
  const Real = Date;
  const offset = ${T0} - Real.now();
  class Shifted extends Real {
    constructor(...args) { if (args.length === 0) super(Real.now() + offset); else super(...args); }
    static now() { return Real.now() + offset; }
  }
  globalThis.Date = Shifted;
})();`;

interface Answer {
  ok?: boolean;
  value?: unknown;
  error?: string;
  ready?: boolean;
}

/** A private X server; one for every engine of the test file. */
async function startX(folder: string): Promise<{ display: string; stop: () => void }> {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: folder },
  });
  const number = await new Promise<string>((ok, bad) => {
    let text = '';
    const pipe = x.stdio[3]!;
    pipe.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) ok(text.trim());
    });
    x.on('exit', (code) => bad(new Error(`Xvfb ended (${code}) before it announced its display`)));
  });
  return { display: `:${number}`, stop: () => x.kill() };
}

export class WebKitView {
  private queue: ((a: Answer) => void)[] = [];
  private constructor(
    private readonly child: ChildProcess,
    private readonly url: string,
  ) {}

  static available(): boolean {
    return viewer !== undefined;
  }

  /** Starts the engine with `fonts` on `display`; `folder` holds its home and font config. */
  static async start(fonts: Fonts, display: string, folder: string, url: string): Promise<WebKitView> {
    if (!viewer) throw new Error('QOV_WEBKIT_VIEW names no WebKitGTK viewer: run the tests through ctest');
    const home = join(folder, fonts);
    const config = join(home, 'fonts.conf');
    mkdirSync(home, { recursive: true });
    const dirs = fontFolders[fonts].map((d) => `<dir>${d}</dir>`).join('');
    // Debian's rules (aliases, hinting) over these folders alone.
    writeFileSync(
      config,
      `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig>${dirs}` +
        `<cachedir>${home}/cache</cachedir><include ignore_missing="yes">/etc/fonts/conf.d</include></fontconfig>`,
    );
    const child = spawn(viewer, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_RUNTIME_DIR: home,
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        DISPLAY: display,
        FONTCONFIG_FILE: config,
        TZ: 'America/New_York',
        LANG: 'C.UTF-8',
        LANGUAGE: 'en_US',
        // The viewer is built with the tests' sanitizers; the engine's leaks are its own.
        ASAN_OPTIONS: 'detect_leaks=0',
        NO_AT_BRIDGE: '1',
        GDK_BACKEND: 'x11',
        // The engine's own logs and media settings when asked (GST_DEBUG, GST_DEBUG_FILE, ...).
        ...Object.fromEntries(Object.entries(process.env).filter(([k]) => /^(GST_|WEBKIT_)/.test(k))),
      },
    });
    const view = new WebKitView(child, url);
    const lines = createInterface({ input: child.stdout! });
    const started = new Promise<Answer>((ok) => view.queue.push(ok));
    lines.on('line', (line) => view.queue.shift()?.(JSON.parse(line) as Answer));
    child.on('exit', () => {
      for (const waiting of view.queue.splice(0)) waiting({ error: 'the WebKitGTK viewer ended' });
    });
    const first = await started;
    if (!first.ready) throw new Error(first.error ?? 'the WebKitGTK viewer did not start');
    return view;
  }

  private async send(request: object): Promise<unknown> {
    const answered = new Promise<Answer>((ok) => this.queue.push(ok));
    this.child.stdin!.write(JSON.stringify(request) + '\n');
    const a = await answered;
    if (a.error !== undefined) throw new Error(`WebKitGTK: ${a.error}`);
    return a.value;
  }

  /** Loads the page over the stand-in program in `state`, at a window of width × height. */
  async open(
    state: FakeState,
    options: { width: number; height: number; host?: { os?: string; browser?: string | null } },
  ): Promise<void> {
    const script = [
      clock,
      `window.__fakeInit = ${JSON.stringify(state)};`,
      injected,
      options.host ? `Object.assign(window.qovmark, ${JSON.stringify(options.host)});` : '',
    ].join('\n');
    await this.send({ open: this.url + '/', script, width: options.width, height: options.height });
    // Shown: the window at its size, the fonts loaded and a page drawn.
    await this.until(
      `return innerWidth === ${options.width} && innerHeight === ${options.height} && document.fonts.status === 'loaded' && document.querySelector('main h1') !== null`,
    );
  }

  async size(width: number, height: number): Promise<void> {
    await this.send({ size: [width, height] });
    await this.until(`return innerWidth === ${width} && innerHeight === ${height}`);
  }

  /** Runs `fn(arg)` in the page and answers its (awaited) value. */
  evaluate<A, R>(fn: (arg: A) => R | Promise<R>, arg?: A): Promise<R> {
    return this.send({ eval: `return await (${fn.toString()})(${JSON.stringify(arg ?? null)});` }) as Promise<R>;
  }

  /** Runs a function body in the page. */
  run(body: string): Promise<unknown> {
    return this.send({ eval: body });
  }

  /** Polls the body until it answers true. */
  async until(body: string, timeoutMs = 10000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (!(await this.run(body))) {
      if (Date.now() > deadline) throw new Error(`WebKitGTK: condition not met: ${body}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  /** A key as the window system gives it to the window (GDK key names: Tab, Return, space). */
  async key(name: string, shift = false): Promise<void> {
    await this.send({ key: name, shift });
  }

  async shot(path: string): Promise<void> {
    await this.send({ shot: path });
  }

  close(): void {
    this.child.stdin!.end();
    this.child.kill();
  }
}

/** Starts a private X server and a WebKitGTK engine for each font configuration asked. */
export async function startEngines(
  url: string,
  fonts: Fonts[],
): Promise<{ views: Map<Fonts, WebKitView>; stop: () => void }> {
  const folder = mkdtempSync(join(tmpdir(), 'qov-webkit-'));
  const x = await startX(folder);
  const views = new Map<Fonts, WebKitView>();
  const stop = () => {
    for (const v of views.values()) v.close();
    x.stop();
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    for (const f of fonts) views.set(f, await WebKitView.start(f, x.display, folder, url));
  } catch (e) {
    stop();
    throw e;
  }
  return { views, stop };
}

/** What the Linux program's host object says besides its calls. */
export const onLinux = { os: 'linux', browser: 'Chromium' };

/**
 * One server of the built page and one engine for each font configuration asked, for the tests
 * of a file; `view(fonts)` is the engine with those fonts. With `media`, the server serves it.
 */
export function servedEngines(fonts: Fonts[], options: { media?: string } = {}): { view: (fonts: Fonts) => WebKitView } {
  // The engine shares the machine with the rest of the suite: a busy host slows its pages most.
  vi.setConfig({ testTimeout: 120000 });
  let engines: Awaited<ReturnType<typeof startEngines>> | undefined;
  let server: Awaited<ReturnType<typeof serve>> | undefined;
  beforeAll(async () => {
    server = await serve(options.media);
    engines = await startEngines(server.url, fonts);
  }, 120000);
  afterAll(async () => {
    engines?.stop();
    await server?.close();
  });
  return { view: (f) => engines!.views.get(f)! };
}

/** Puts the focus on the control `target` names once the page shows it, and presses `key`. */
export async function press(v: WebKitView, target: Press, key = 'Return'): Promise<void> {
  const deadline = Date.now() + 10000;
  while (!(await v.evaluate(focusControl, target))) {
    if (Date.now() > deadline) {
      const seen = await v.run(`return document.title + ' ' + location.href + ' focus=' + document.activeElement?.outerHTML.slice(0, 80) + ' rows=' + [...document.querySelectorAll('tr[data-status] .t')].slice(0, 6).map((t) => t.textContent).join('|') + ' h1=' + document.querySelector('main h1')?.textContent`);
      throw new Error(`nothing to press: ${JSON.stringify(target)}; ${seen}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  await v.key(key);
}
