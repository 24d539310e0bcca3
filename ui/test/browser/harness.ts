// Serves the built interface on 127.0.0.1 with the program's content security policy, and
// opens it in Debian's chromium with the stand-in program injected.

import { createHash } from 'node:crypto';
import { createReadStream, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, extname, join, normalize, resolve } from 'node:path';
import { buildSync } from 'esbuild';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import type { CommandName } from '../../src/bridge/commands';
import type { FakeCall, FakeState } from '../../src/dev/fakeHost';
import type { Status } from '../../src/model/types';

const ui = resolve(__dirname, '../..');
export const dist = resolve(ui, process.env.QOV_UI_OUT ?? 'dist');
export const artefacts = resolve(process.env.QOV_UI_ARTEFACTS ?? join(tmpdir(), 'qovmark-ui-artefacts'));
/** The media the tests serve, made once by the build (test/browser/media.sh and ui/CMakeLists.txt). */
export const media = resolve(ui, process.env.QOV_UI_MEDIA ?? 'test-media');

/** 10:00 AM on Monday 3 March 2025 in the page's zone, America/New_York. */
export const T0 = Date.UTC(2025, 2, 3, 15, 0, 0);
export const minutes = (n: number) => n * 60000;

const policy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' media: http://media.localhost";

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function scriptHashes(dir: string): string[] {
  const hashes: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith('.js')) {
      const bytes = readFileSync(join(entry.parentPath, entry.name));
      hashes.push(`'sha256-${createHash('sha256').update(bytes).digest('base64')}'`);
    }
  }
  return hashes;
}

/** What the server answered, for tests that check how media was asked for. */
export interface Served {
  path: string;
  range: string | undefined;
  status: number;
}

/** Serves a file of the media folder, whole or the one byte range asked for. */
function serveMedia(file: string, range: string | undefined, res: ServerResponse): number {
  // Read from disk as asked: the benchmarks serve recordings of an hour, gigabytes long.
  const length = statSync(file).size;
  const type = file.endsWith('.m4a') ? 'audio/mp4' : 'video/mp4';
  const common = { 'content-type': type, 'accept-ranges': 'bytes', 'cache-control': 'no-store' };
  if (range === undefined) {
    res.writeHead(200, { ...common, 'content-length': length });
    createReadStream(file).pipe(res);
    return 200;
  }
  const m = /^bytes=(\d*)-(\d*)$/.exec(range);
  let start = m?.[1] ? Number(m[1]) : NaN;
  let end = m?.[2] ? Number(m[2]) : length - 1;
  if (m && !m[1] && m[2]) {
    start = Math.max(0, length - Number(m[2]));
    end = length - 1;
  }
  end = Math.min(end, length - 1);
  if (!(start >= 0 && start <= end)) {
    res.writeHead(416, { ...common, 'content-range': `bytes */${length}` });
    res.end();
    return 416;
  }
  res.writeHead(206, {
    ...common,
    'content-range': `bytes ${start}-${end}/${length}`,
    'content-length': end - start + 1,
  });
  createReadStream(file, { start, end }).pipe(res);
  return 206;
}

/**
 * Serves the build as the program serves its asset table: unknown paths get the entry
 * document. With a media folder, /media/<name> serves its files with byte ranges.
 */
export async function serve(
  media?: string,
): Promise<{ url: string; close: () => Promise<void>; served: Served[] }> {
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error(`no built interface in ${dist}: run npm run build first`);
  }
  if (media && !existsSync(media)) {
    throw new Error(`no media in ${media}: build the tests' media first (ui/CMakeLists.txt)`);
  }
  const csp = `${policy}; script-src 'self' ${scriptHashes(dist).join(' ')}`;
  const served: Served[] = [];
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    if (media && path.startsWith('/media/')) {
      const file = join(media, basename(path));
      const range = req.headers.range;
      const status = existsSync(file) ? serveMedia(file, range, res) : (res.writeHead(404).end(), 404);
      served.push({ path, range, status });
      return;
    }
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || !extname(file)) file = join(dist, 'index.html');
    const type = types[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type };
    if (type.startsWith('text/html')) headers['content-security-policy'] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    served,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

export interface ServedBrowser {
  browser: () => Browser;
  url: () => string;
  /** The media requests answered so far. */
  served: () => Served[];
}

/** One server and one browser for the tests of a file; with `media`, the server serves it. */
export function servedBrowser(options: { media?: string } = {}): ServedBrowser {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof serve>> | undefined;
  beforeAll(async () => {
    server = await serve(options.media);
    browser = await chromium.launch({
      executablePath: join(__dirname, 'chromium.sh'),
      headless: true,
    });
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return { browser: () => browser!, url: () => server!.url, served: () => server!.served };
}

export const injected = buildSync({
  entryPoints: [join(ui, 'test/browser/inject.ts')],
  bundle: true,
  format: 'iife',
  write: false,
  target: 'chrome120',
}).outputFiles[0]!.text;

// Collected in the page before its scripts run.
const watch = `
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});`;

export interface Opened {
  page: Page;
  /** Console errors and uncaught exceptions. */
  errors: string[];
  fake: FakeControl;
}

export async function open(
  served: ServedBrowser,
  state: FakeState,
  options: {
    colorScheme?: 'light' | 'dark';
    path?: string;
    /** Commands held or failing from the first call on. */
    hold?: CommandName[];
    fail?: [command: CommandName, text: string][];
    /** A script run in the page before its own. */
    init?: string;
    /** What the Linux program's host object says besides its calls (its platform, the browser). */
    host?: { os?: string; browser?: string | null };
    viewport?: { width: number; height: number };
    /**
     * The page's own clock instead of the fake one at T0. The fake clock runs every timer that
     * is due in one task, so timing figures need the real one.
     */
    realClock?: boolean;
  } = {},
): Promise<Opened> {
  const context = await served.browser().newContext({
    locale: 'en-US',
    timezoneId: 'America/New_York',
    colorScheme: options.colorScheme ?? 'light',
    viewport: options.viewport ?? { width: 860, height: 580 },
  });
  if (!options.realClock) await context.clock.install({ time: T0 });
  await context.addInitScript({
    content: [
      `window.__fakeInit = ${JSON.stringify(state)};`,
      watch,
      options.init ?? '',
      injected,
      options.host ? `Object.assign(window.qovmark, ${JSON.stringify(options.host)});` : '',
      ...(options.hold ?? []).map((c) => `window.__fake.hold(${JSON.stringify(c)});`),
      ...(options.fail ?? []).map(([c, t]) => `window.__fake.fail(${JSON.stringify(c)}, ${JSON.stringify(t)});`),
    ].join('\n'),
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(served.url() + (options.path ?? '/'));
  return { page, errors, fake: new FakeControl(page) };
}

/** The test's hand on the stand-in program inside the page. */
export class FakeControl {
  constructor(private readonly page: Page) {}

  calls(command: string): Promise<FakeCall[]> {
    return this.page.evaluate((c) => window.__fake.calls.filter((x) => x.command === c), command);
  }
  fail(command: CommandName, text: string, times = 1): Promise<void> {
    return this.page.evaluate(([c, t, n]) => window.__fake.fail(c, t, n), [command, text, times] as const);
  }
  hold(command: CommandName): Promise<void> {
    return this.page.evaluate((c) => window.__fake.hold(c), command);
  }
  release(command: CommandName): Promise<void> {
    return this.page.evaluate((c) => window.__fake.release(c), command);
  }
  emit(name: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload] as const);
  }
  updateStatus(patch: Partial<Status>): Promise<void> {
    return this.page.evaluate((p) => window.__fake.updateStatus(p), patch);
  }
  setState(patch: Partial<FakeState>): Promise<void> {
    return this.page.evaluate((p) => {
      Object.assign(window.__fake.state, p);
    }, patch);
  }
  drags(): Promise<number> {
    return this.page.evaluate(() => window.__fake.drags);
  }
}

export function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __violations: string[] }).__violations);
}

export function artefact(name: string): string {
  mkdirSync(artefacts, { recursive: true });
  return join(artefacts, name);
}

/** Waits until the check holds, polling; fails with the last value after the time-out. */
export async function until<T>(
  read: () => Promise<T>,
  check: (value: T) => boolean,
  timeoutMs = 10000,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let value = await read();
  while (!check(value)) {
    if (Date.now() > deadline) throw new Error(`condition not met; last value ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 25));
    value = await read();
  }
  return value;
}

/**
 * Resolves once the page has painted twice. Whatever an earlier event set off without a timer
 * (promise chains, a render, the effects that run after it) has happened by then, so a test can
 * check that something did not happen without sleeping.
 */
export function settled(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((done) => {
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)));
      }),
  );
}
