// Support for the device-workflow browser tests: the maker's feed, captured usage beacons, a
// stand-in for the proxy's control path, and reads of the page's store.
import { createServer } from 'node:http';
import settings from '../../../config/settings.json' with { type: 'json' };
import { API } from './harness.mjs';

export const feed = {
  feed: [
    { title: 'Orvalis 1.2.4: faster Firebase report', url: 'https://news.orvalis.app/posts/124' },
    { title: 'Pairing Android 14 phones over Wi-Fi', url: 'https://news.orvalis.app/posts/wifi-pairing' },
  ],
  announcements: [{ html: 'Scheduled maintenance <b>tonight</b> 22:00 UTC' }, { html: 'never shown' }],
};

/**
 * Answers "/api/feed" and keeps every usage beacon (nothing leaves the machine): returns the
 * beacons' parameter records in the order sent.
 */
export async function serviceAndBeacons(context, answer = feed) {
  const beacons = [];
  await context.route(
    (url) => url.host === settings.measurement_host,
    (route) => {
      beacons.push(Object.fromEntries(new URL(route.request().url()).searchParams));
      return route.fulfill({ status: 204, body: '' });
    },
  );
  await context.route(`${API}/api/feed`, (route) =>
    route.fulfill({ status: 200, headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' }, body: JSON.stringify(answer) }),
  );
  return beacons;
}

export const screens = (beacons) => beacons.filter((b) => b.en === 'screen_view').map((b) => b['ep.screen_name']);

/**
 * The proxy's control path on a loopback port: records what the interface sends to it (the
 * requests, not their preflights) and answers as the proxy answers the application's pages.
 */
export async function controlPath() {
  const seen = [];
  const keys = [];
  const server = createServer((req, res) => {
    res.setHeader('access-control-allow-origin', req.headers.origin ?? '*');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { 'access-control-allow-methods': 'GET', 'access-control-allow-headers': 'X-Orvalis-Control' });
      res.end();
      return;
    }
    seen.push(req.url);
    keys.push(req.headers['x-orvalis-control']);
    res.end('{"cmd":"safe_mode","status":200,"message":"success"}');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { port: String(server.address().port), seen, keys, close: () => new Promise((ok) => server.close(ok)) };
}

/** The store `main` of the page, as plain data. */
export function store(page) {
  return page.evaluate(() => {
    const main = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.main;
    return JSON.parse(JSON.stringify({ adb: main.adb, proxy: main.proxy, hits: main.data.hits, stats: main.data.stats }));
  });
}

/** The fake shell's calls of one kind, as [name, args]. */
export function calls(page, kind) {
  return page.evaluate((k) => window.__fakeShell.callsOf(k).map((c) => [c.name, c.args]), kind);
}

/** Polls `fn` until it returns true (the page changes on its own schedule). */
export async function until(fn, { timeout = 5000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}
