// Hits from the vendors' own npm trackers, through the proxy: the Snowplow node tracker (POST
// batches and GET, base64 and plain, contexts, self-describing events, transactions) to the
// hosted collector in a tunnel and to a collector of its own over plain HTTP, and
// universal-analytics (every hit type, single and batch) to its default host and the batch host.
// Usage: node send-trackers.mjs PROXY_PORT PROXY_CA
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { createRequire } from 'node:module';
import { newTracker, buildPageView, buildStructEvent, buildSelfDescribingEvent, buildEcommerceTransaction, buildEcommerceTransactionItem, buildScreenView, buildPagePing } from '@snowplow/node-tracker';

const [proxyPort, caFile] = [Number(process.argv[2]), process.argv[3]];
const ca = readFileSync(caFile);
const HARD = JSON.parse(readFileSync(new URL('./values.json', import.meta.url), 'utf8'));

// CONNECT through the proxy, then TLS to the name, trusting the proxy's CA.
class TunnelAgent extends https.Agent {
  createConnection(options, done) {
    const target = `${options.host}:${options.port || 443}`;
    const socket = net.connect(proxyPort, '127.0.0.1', () => socket.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`));
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      if (head.indexOf('\r\n\r\n') < 0) return;
      socket.removeListener('data', onData);
      if (!head.toString('latin1').startsWith('HTTP/1.1 200')) return done(new Error(`CONNECT ${target}: ${head}`));
      done(null, tls.connect({ socket, servername: options.host, ca }));
    };
    socket.on('data', onData);
    socket.once('error', done);
  }
}
https.globalAgent = new TunnelAgent({ keepAlive: false });

/** One request through the proxy: https in a tunnel, http in absolute form. */
function send(url, method, headers, body) {
  const u = new URL(url);
  const options =
    u.protocol === 'https:'
      ? { host: u.hostname, port: 443, path: u.pathname + u.search, method, headers, agent: https.globalAgent }
      : { host: '127.0.0.1', port: proxyPort, path: url, method, headers: { ...headers, host: u.host } };
  return new Promise((resolve, reject) => {
    const req = (u.protocol === 'https:' ? https : http).request(options, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve(res.statusCode) : reject(new Error(`${url}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// The tracker's fetch, sent as above.
async function trackerFetch(input) {
  const body = input.method === 'POST' ? Buffer.from(await input.arrayBuffer()) : undefined;
  const headers = Object.fromEntries(input.headers);
  if (body) headers['content-length'] = String(body.length);
  const status = await send(input.url, input.method, headers, body);
  return new Response(null, { status });
}

const context = [
  { schema: 'iglu:com.acme/user/jsonschema/1-0-0', data: { id: 'u-007', name: HARD[8], note: HARD.join(' | ') } },
  { schema: 'iglu:com.acme/app/jsonschema/2-1-0', data: { build: '0042', flags: ['a+b', '%zz'] } },
];

async function snowplow(name, encodeBase64, emitter, count) {
  const t = newTracker({ namespace: name, appId: `corpus-${name}`, encodeBase64 }, { ...emitter, customFetch: trackerFetch, bufferSize: count });
  t.track(buildPageView({ pageUrl: `https://shop.test/caf%C3%A9/${encodeURIComponent('日本')}?q=a+b&p=%25zz`, pageTitle: HARD[10], referrer: 'https://ref.test/?x=1=2' }), context);
  t.track(buildStructEvent({ category: HARD[1], action: HARD[3], label: HARD[11], property: HARD[12], value: 2 ** 53 + 2 }));
  t.track(buildSelfDescribingEvent({ event: { schema: 'iglu:com.acme/button_click/jsonschema/1-0-0', data: { label: HARD[13], tab: HARD[14], pct: HARD[5], code: HARD[7] } } }), context.slice(0, 1));
  t.track(buildEcommerceTransaction({ orderId: 'T-007', total: 19.99, affiliation: HARD[9], tax: 1.5, shipping: 0, city: HARD[8], state: 'Île', country: 'FR', currency: 'EUR' }));
  t.track(buildEcommerceTransactionItem({ orderId: 'T-007', sku: '0042', price: 9.995, name: HARD[6], category: HARD[2], quantity: 2, currency: 'EUR' }));
  t.track(buildScreenView({ name: HARD[10], id: 'screen-1' }));
  t.track(buildPagePing({ pageUrl: 'https://shop.test/a%2Fb', minXOffset: 0, maxXOffset: 100, minYOffset: -5, maxYOffset: 2000 }));
  await t.flush();
}

// Snowplow: POST batches of 7 to the hosted collector (tunnel), base64 and plain; GET hits to it
// and to a collector of the user's own (plain HTTP, path /i).
await snowplow('hostedpost64', true, { endpoint: 'https://com-acme.collector.snplow.net', eventMethod: 'post' }, 7);
await snowplow('hostedpost', false, { endpoint: 'https://com-acme.collector.snplow.net', eventMethod: 'post' }, 7);
await snowplow('ownpost', false, { endpoint: 'http://sp.shop.test', eventMethod: 'post' }, 7);
await snowplow('hostedget', true, { endpoint: 'https://com-acme.collector.snplow.net', eventMethod: 'get' }, 1);
await snowplow('ownget', false, { endpoint: 'http://sp.shop.test', eventMethod: 'get' }, 1);

// Universal Analytics: every hit type, one at a time (/collect) and queued (/batch).
const require = createRequire(import.meta.url);
const ua = require('universal-analytics');
const viaUa = (visitor, fill) =>
  new Promise((resolve, reject) => {
    fill(visitor);
    visitor.send((err) => (err ? reject(err) : resolve()));
  });
const single = ua('UA-12345-1', 'cid-007', { strictCidFormat: false });
for (const fill of [
  (v) => v.pageview({ dp: `/shop/${HARD[9]}?a=1&b=%25`, dt: HARD[10], dh: 'shop.test' }),
  (v) => v.event({ ec: HARD[1], ea: HARD[3], el: HARD[11], ev: 42 }),
  (v) => v.transaction({ ti: 'T-007', tr: 19.99, ts: 0, tt: 1.5, ta: HARD[6] }),
  (v) => v.item({ ti: 'T-007', in: HARD[12], ip: 9.995, iq: 2, ic: '0042', iv: HARD[13] }),
  (v) => v.exception({ exd: HARD[14], exf: 1 }),
  (v) => v.timing({ utc: HARD[5], utv: HARD[6], utt: 123, utl: HARD[7] }),
]) {
  await viaUa(single, fill);
}
const typed = ua('UA-12345-2', 'cid-008', { strictCidFormat: false, headers: { 'content-type': 'application/x-www-form-urlencoded' } });
await viaUa(typed, (v) => v.pageview({ dp: '/typed', dt: HARD[4] }).event({ ec: HARD[0], ea: HARD[15] || 'empty', el: HARD[16] }).exception({ exd: HARD[8] }).timing({ utc: 'load', utv: HARD[2], utt: 7 }));
const batch = ua('UA-12345-3', 'cid-009', { strictCidFormat: false });
await viaUa(batch, (v) => v.pageview({ dp: '/batch/一', dt: 'x' }).event({ ec: 'video', ea: 'play' }).transaction({ ti: 'T-8', tr: 1 }).item({ ti: 'T-8', in: 'thing' }));
// The batch host, whose bodies the report splits into hits.
const onBatchHost = ua('UA-12345-5', 'cid-010', { strictCidFormat: false, hostname: 'https://ssl.google-analytics.com' });
await viaUa(onBatchHost, (v) => v.pageview({ dp: `/b/${HARD[5]}`, dt: HARD[3] }).event({ ec: HARD[6], ea: HARD[7], el: HARD[10] }).exception({ exd: HARD[11] }));
// A hand-written one with escapes no encoder makes: a bad "%zz" and "+" as a space.
const raw = 'ec=50%zz+off&ea=a%2Bb&el=%2525&t=event&v=1&tid=UA-12345-4&cid=x';
await send('https://www.google-analytics.com/collect', 'POST', { 'content-length': String(Buffer.byteLength(raw)) }, raw);
// the tracker keeps timers of its own
process.exit(0);
