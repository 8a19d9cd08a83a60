// Benchmark: the reports with a whole day of hits stored. For each size it fills the store with
// mixed hits through the shipped roads (proxy events on the iOS report: two Firebase uploads of
// three events, a Universal Analytics page view, a Snowplow POST of two events with contexts and
// an Adobe POST in every five, 1.6 KB of JSON on average; the device log on the Android report:
// Firebase dumps and Universal Analytics lines in turn), then measures: a new hit at 50/s until it is on screen, a
// burst of 1,000 hits, opening each report tab and a row's details, and the JS heap. Prints a
// table per road with the ratio of the largest size to the smallest; it reports, never fails.
//
//   node tests/browser/scale.bench.mjs [--sizes 1000,10000,50000,100000] [--reps 3] [--roads proxy,devicelog] [--smoke]
import { online, openBrowser } from './harness.mjs';
import { adobeHits, firebaseHit, record, snowplowHits, TP2 } from '../fixtures/reports/hits.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
};
const smoke = args.includes('--smoke');
const SIZES = opt('sizes', smoke ? '1000' : '1000,10000,50000,100000').split(',').map(Number);
const REPS = Number(opt('reps', '1'));
const ROADS = opt('roads', 'proxy,devicelog').split(',');
const STEADY = smoke ? 15 : 50;
const BURST = smoke ? 200 : 1000;

const headers = [
  ['Host', 'app-measurement.com'],
  ['Content-Type', 'application/octet-stream'],
  ['User-Agent', 'Shop/4.2.0 (iPhone; iOS 17.5.1; Scale/3.00)'],
  ['Accept-Encoding', 'gzip, deflate, br'],
  ['Accept-Language', 'en-GB,en;q=0.9'],
];
// A Firebase upload of one bundle with three events, as an app sends them every few seconds.
const param = (name, value) => (typeof value === 'number' ? { name, int_value: value } : { name, string_value: value });
function firebaseBody(mark) {
  const event = (name, params) => ({ name, timestamp_millis: 1718000000000, previous_timestamp_millis: 1717999990000, parameters: params.map(([k, v]) => param(k, v)) });
  return JSON.stringify({
    bundles: [
      {
        protocol_version: 1,
        platform: 'ios',
        os_version: '17.5.1',
        device_model: 'iPhone15,2',
        app_id: 'com.example.shop',
        app_version: '4.2.0',
        app_instance_id: `A1B2C3D4E5F6${mark}`,
        gmp_app_id: '1:123456789012:ios:0a1b2c3d4e5f',
        upload_timestamp_millis: 1718000000000,
        user_properties: [param('_fot', 1717000000000), param('plan', 'gold')],
        events: [
          event('_vs', [['_o', 'auto'], ['_sc', 'ProductViewController'], ['_si', 1234567], ['_pc', 'HomeViewController'], ['_et', 5021]]),
          event('view_item', [['_o', 'app'], ['item_id', `SKU_${mark}`], ['price', 89], ['currency', 'GBP']]),
          event(`m${mark}`, [['_o', 'app'], ['_et', 120], ['screen', 'Product']]),
        ],
      },
    ],
  });
}
function proxyHit(kind, mark) {
  const with_ = (hit) => ({ ...hit, request: { ...hit.request, headers } });
  switch (kind) {
    case 0:
    case 1:
      return with_(firebaseHit(firebaseBody(mark)));
    case 2:
      return with_(record(`https://www.google-analytics.com/collect?v=1&_v=j101&a=${mark}&t=pageview&tid=UA-12345-2&cid=77.1718&dl=https%3A%2F%2Fshop.example.com%2Fcart&dp=%2Fcart%2F${mark}&dt=Cart`, { method: 'GET', body: '' }));
    case 3:
      return with_(record(TP2, { body: snowplowHits[1].request.body.replace('"eid":"e-', `"eid":"e-${mark}-`), content_type: 'application/json; charset=utf-8' }));
    default:
      return with_(adobeHits[1]);
  }
}

// The device log: a Firebase dump (FA-SVC) or a Universal Analytics "Delivering hit" line (GAv4).
const stamp = '12-14 10:15:30.123  4321  4350';
function logcatText(kind, mark) {
  if (kind % 2 === 1) return `${stamp} V GAv4    : Delivering hit: v=1, t=screenview, tid=UA-12345-3, cid=5c0ffee0, an=Shop, cd=Screen ${mark}\n`;
  const lines = [
    'batch {',
    '  bundle {',
    '    protocol_version: 1',
    '    platform: android',
    '    app_id: com.example.shop',
    '    app_version: 1.0',
    `    app_instance_id: a1b2c3d4e5f6${mark}`,
    '    upload_timestamp_millis: 1702548930123',
    '    user_property {',
    '      set_timestamp_millis: 1702548900000',
    '      name: plan',
    '      string_value: gold',
    '    }',
    ...['screen_view(_vs)', 'view_item', `m${mark}`].flatMap((name) => [
      '    event {',
      `      name: ${name}`,
      '      timestamp_millis: 1702548929901',
      '      param {',
      '        name: ga_event_origin(_o)',
      '        string_value: auto',
      '      }',
      '      param {',
      '        name: engagement_time_msec(_et)',
      '        int_value: 5021',
      '      }',
      '    }',
    ]),
    '  }',
    '}',
  ];
  return lines.map((l) => `${stamp} V FA-SVC  : ${l}\n`).join('');
}

// Page-side helpers, installed once per page: make and deliver hits, wait for a mark on screen.
function install({ road, templates }) {
  const make = templates.map((t) => new Function('mark', t));
  const child = () => window.__fakeShell.children[0];
  window.__bench = {
    deliver(kind, mark) {
      const made = make[kind % make.length](mark);
      if (road === 'proxy') window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(made) });
      else child().stdout(made);
    },
    fill(from, to) {
      for (let i = from; i < to; i++) this.deliver(i % 5, i);
    },
    // The newest rows carry the mark: the hit is on screen (measured at the next frame).
    onScreen(mark) {
      const view = document.querySelector('.report-view');
      const seen = () => [...view.querySelectorAll('.report-entry')].slice(0, 3).some((row) => row.textContent.includes(`m${mark}`));
      return new Promise((done) => {
        if (seen()) return requestAnimationFrame(() => done(performance.now()));
        const observer = new MutationObserver(() => {
          if (!seen()) return;
          observer.disconnect();
          requestAnimationFrame(() => done(performance.now()));
        });
        observer.observe(view, { childList: true, subtree: true, characterData: true });
      });
    },
  };
}

// Proxy hits are built in the page from the records above; device-log text likewise.
function templatesFor(road) {
  const quote = (text) => JSON.stringify(text);
  if (road === 'proxy') {
    return [0, 1, 2, 3, 4].map((kind) => {
      const sample = JSON.stringify(proxyHit(kind, 777777));
      return `return JSON.parse(${quote(sample)}.split('777777').join(String(mark)));`;
    });
  }
  return [0, 1, 2, 3].map((kind) => `return ${quote(logcatText(kind, 777777))}.split('777777').join(String(mark));`);
}

const DEVICES = 'List of devices attached\nemulator-5554          device product:sdk model:Pixel_7 device:emu transport_id:3\n';
const PACKAGES = 'package:com.example.shop versionCode:42\n';
const phone = { replies: { discover_network_devices: { value: null } }, sidecar: [{ args: ['devices', '-l'], code: 0, stdout: DEVICES }, { args: ['-t', '3', 'shell', 'pm'], code: 0, stdout: PACKAGES }] };

async function openRoad(b, road) {
  if (road === 'proxy') {
    const page = await b.open('/report/ios', { storage: online });
    await page.locator('.waiting-for-hits').waitFor();
    return page;
  }
  // The Android set-up as the user goes through it: device, app, start; the log stream follows.
  const page = await b.open('/android-setup', { storage: online, fake: phone });
  await page.click('[data-device="emulator-5554"] [data-test="select-device"]');
  await page.click('[data-test="next"]');
  await page.click('[data-package="com.example.shop"] [data-test="debug-app"]');
  await page.click('[data-test="start-debugging"]');
  await page.locator('.report-page').waitFor();
  await page.waitForFunction(() => window.__fakeShell.children.length === 1);
  return page;
}

async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize / 2 ** 20;
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

async function measure(b, road, size) {
  const page = await openRoad(b, road);
  try {
    await page.evaluate(install, { road, templates: templatesFor(road) });
    const fillStart = Date.now();
    // in slices, so that the page draws between them as it would while capturing
    for (let from = 0; from < size; from += 2000) {
      await page.evaluate(([f, t]) => new Promise((done) => (window.__bench.fill(f, t), requestAnimationFrame(() => setTimeout(done)))), [from, Math.min(size, from + 2000)]);
    }
    await page.waitForFunction(() => document.querySelector('.report-view .report-entry'), null, { timeout: 600000, polling: 200 });
    const fillS = (Date.now() - fillStart) / 1000;
    const heap = await heapMiB(page);

    // A new Firebase hit every 20 ms; each is timed from its delivery to its row on screen.
    const steady = await page.evaluate(
      ({ n, base }) =>
        new Promise((done) => {
          const times = [];
          let sent = 0;
          const timer = setInterval(() => {
            const mark = base + sent;
            const start = performance.now();
            window.__bench.onScreen(mark).then((t) => {
              times.push(t - start);
              if (times.length === n) done(times);
            });
            window.__bench.deliver(0, mark);
            if (++sent === n) clearInterval(timer);
          }, 20);
        }),
      { n: STEADY, base: 10_000_000 },
    );
    steady.sort((x, y) => x - y);

    // A burst: each hit its own task, as fast as they come; done when the last is on screen.
    const burst = await page.evaluate(
      ({ n, base }) =>
        new Promise((done) => {
          let longest = 0;
          const observer = new PerformanceObserver((list) => {
            for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
          });
          observer.observe({ type: 'longtask' });
          const channel = new MessageChannel();
          let i = 0;
          const start = performance.now();
          const last = window.__bench.onScreen(base + n - 1);
          channel.port1.onmessage = () => {
            window.__bench.deliver(0, base + i);
            if (++i < n) channel.port2.postMessage(0);
          };
          channel.port2.postMessage(0);
          last.then((t) =>
            setTimeout(() => {
              observer.disconnect();
              done({ rate: (n * 1000) / (t - start), longest });
            }, 50),
          );
        }),
      { n: BURST, base: 20_000_000 },
    );

    // Opening each tab of the page, then a row's details (the third row of the list).
    const tabs = await page.$$eval('[data-tool]', (els) => els.map((e) => e.dataset.tool));
    const opens = [];
    for (const tool of [...tabs.slice(1), tabs[0]]) {
      opens.push(
        await page.evaluate(
          (tool) =>
            new Promise((done) => {
              const start = performance.now();
              document.querySelector(`[data-tool="${tool}"]`).click();
              const ready = () => document.querySelector(`.report-view [data-vendor="${tool}"] .report-entry`);
              const check = () => (ready() ? requestAnimationFrame(() => done(performance.now() - start)) : setTimeout(check, 1));
              check();
            }),
          tool,
        ),
      );
    }
    const details = await page.evaluate(
      () =>
        new Promise((done) => {
          const row = document.querySelectorAll('.report-view .report-row')[2];
          const detail = document.querySelector('.report-view .report-detail');
          const before = detail.innerHTML;
          const start = performance.now();
          const observer = new MutationObserver(() => {
            if (detail.innerHTML === before) return;
            observer.disconnect();
            requestAnimationFrame(() => done(performance.now() - start));
          });
          observer.observe(detail, { childList: true, subtree: true, characterData: true });
          row.click();
        }),
    );
    return { p50: pct(steady, 50), p95: pct(steady, 95), rate: burst.rate, longest: burst.longest, openMin: Math.min(...opens), openMax: Math.max(...opens), details, heap, fillS };
  } finally {
    await page.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
};

const b = await openBrowser();
try {
  // a first page runs cold (code not yet optimised): one small run whose figures are dropped
  if (!smoke) await measure(b, ROADS[0], 1000);
  for (const road of ROADS) {
    const rows = [];
    for (const size of SIZES) {
      const runs = [];
      for (let r = 0; r < REPS; r++) runs.push(await measure(b, road, size));
      const row = { size };
      for (const k of Object.keys(runs[0])) row[k] = median(runs.map((x) => x[k]));
      rows.push(row);
    }
    const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
    console.log(`\n${road === 'proxy' ? 'proxy hits, iOS report' : 'device-log hits, Android report'} (median of ${REPS}; burst of ${BURST}, ${STEADY} hits at 50/s)`);
    console.log('| stored | new hit on screen p50 / p95 ms | burst hits/s | longest task ms (long tasks are 50 ms and more) | open a report ms | row details ms | JS heap MiB | fill s |');
    console.log('|---|---|---|---|---|---|---|---|');
    for (const r of rows) {
      console.log(`| ${r.size.toLocaleString('en')} | ${f(r.p50)} / ${f(r.p95)} | ${f(r.rate)} | ${r.longest ? f(r.longest) : 'none'} | ${f(r.openMin)}–${f(r.openMax)} | ${f(r.details)} | ${f(r.heap)} | ${f(r.fillS)} |`);
    }
    if (rows.length > 1) {
      const [a, z] = [rows[0], rows.at(-1)];
      const q = (k) => (a[k] && z[k] ? (z[k] / a[k]).toFixed(2) : '–');
      console.log(`| ${z.size.toLocaleString('en')}/${a.size.toLocaleString('en')} | ${q('p50')} / ${q('p95')} | ${q('rate')} | ${q('longest')} | ${q('openMax')} | ${q('details')} | ${q('heap')} | |`);
    }
  }
} finally {
  await b.close();
}
