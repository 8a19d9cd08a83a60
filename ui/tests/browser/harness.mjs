// Browser-test harness: serves the built UI on loopback and drives Debian's chromium.
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import addresses from '../settings.json' with { type: 'json' };

const ui = new URL('../../', import.meta.url).pathname;
export const shots = new URL('../../test-results/', import.meta.url).pathname;
// The tests drive the interface built with the maker's addresses of tests/settings.json (answered
// here); `{ build: 'shipped' }` serves dist/ as the default build ships it, without them.
export const API = addresses.api_endpoint.replace(/\/+$/, '');
const builds = { shipped: join(ui, 'dist/'), configured: join(ui, 'test-results/configured/dist/') };

/** Builds the configured interface when it is missing or older than dist/. */
function configuredBuild() {
  const index = (dir) => join(dir, 'index.html');
  if (!existsSync(index(builds.shipped))) throw new Error('run `npm run build` first');
  if (!existsSync(index(builds.configured)) || statSync(index(builds.configured)).mtimeMs < statSync(index(builds.shipped)).mtimeMs)
    execFileSync('node', [join(ui, '../tests/e2e/build_ui.mjs'), ui, join(ui, 'tests/settings.json'), builds.configured], { stdio: 'inherit' });
  return builds.configured;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg', '.mp3': 'audio/mpeg', '.woff2': 'font/woff2', '.json': 'application/json' };

/** Serves a build like the shell's asset scheme: files by path, every other path gets index.html. */
export async function serveDist(build = 'configured') {
  const dist = build === 'shipped' ? builds.shipped : configuredBuild();
  if (!existsSync(join(dist, 'index.html'))) throw new Error('run `npm run build` first');
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path);
    if (!file.startsWith(dist) || !extname(path) || !existsSync(file)) file = join(dist, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

/**
 * A fresh browser profile with the UI served on its own origin (so storage starts empty) and
 * the maker's web service faked: `service.ping` is the answer to "/api/ping" (or 'fail').
 * `outside` lists every request that was not for the served files.
 */
export async function openBrowser({ build = 'configured' } = {}) {
  const site = await serveDist(build);
  const outside = [];
  const profile = mkdtempSync(join(tmpdir(), 'orvalis-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1024, height: 700 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const service = { ping: { status: 'ok' }, pings: [], delayMs: 0 };
  // Nothing may leave the machine: the web service is answered here, anything else outside is refused.
  await context.route(
    (url) => !/^http:\/\/127\.0\.0\.1[:/]/.test(url.href),
    async (route) => {
      const req = route.request();
      outside.push(req.url());
      const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'access-control-allow-methods': 'GET' };
      if (!req.url().startsWith(API)) return route.abort();
      if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      if (req.url() === `${API}/api/ping`) {
        service.pings.push(req.headers());
        if (service.delayMs) await new Promise((ok) => setTimeout(ok, service.delayMs));
        if (service.ping === 'fail') return route.abort();
        return route.fulfill({ status: 200, headers: { ...cors, 'content-type': 'application/json' }, body: JSON.stringify(service.ping) });
      }
      return route.fulfill({ status: 404, headers: cors, body: '{}' });
    },
  );
  mkdirSync(shots, { recursive: true });
  return {
    context,
    site,
    service,
    outside,
    /**
     * Opens a window of the app at `path`: its fake shell scripted by `fake` (plain data), local
     * storage seeded with `storage` before the page's script runs (as a previous run leaves it).
     */
    async open(path, { fake = {}, storage = {}, size = { width: 1024, height: 700 } } = {}) {
      const page = await context.newPage();
      await page.setViewportSize(size);
      page.on('pageerror', (e) => console.error('page error:', e.message));
      await page.addInitScript(
        ([config, entries]) => {
          window.__ORVALIS_FAKE_CONFIG__ = config;
          for (const [k, v] of Object.entries(entries)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
        },
        [fake, storage],
      );
      await page.goto(site.origin + path);
      await page.waitForFunction(() => window.__fakeShell);
      return page;
    },
    async close() {
      await context.close();
      await site.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const online = { system_info: JSON.stringify({ mid: 'MID-T', is_online: true, offline_reload_option: true, network: { default_interface: { ipv4: '192.168.1.20' } } }) };

export function hitRecord(url, body = '', method = 'POST') {
  return { request: { body, body_length: body.length, content_type: 'text/plain', headers: [], method, url }, requestId: 1700000000, response: { headers: [], status: 200 }, timeStamp: 1700000000000 };
}

/** Runs `fn` with a fresh browser (see openBrowser) and closes it whatever happens. */
export async function withBrowser(fn, options) {
  const b = await openBrowser(options);
  try {
    return await fn(b);
  } finally {
    await b.close();
  }
}
