// Benchmark: each vendor's report holding 10,000 hits of its vendor; how long a new hit takes
// from its "proxy-event" to its row on screen (next animation frame). Prints the figures.
import { online, openBrowser } from './harness.mjs';
import { adobeHits, firebaseHit, snowplowHits, uaHits, record, TP2 } from '../fixtures/reports/hits.mjs';

const PRELOAD = 10_000;
const TRIALS = 15;
const TARGET_MS = 100;

// Per vendor: a stored hit and a new hit whose row shows `mark`.
const vendors = {
  firebase: { stored: firebaseHit(JSON.stringify({ bundles: [JSON.parse(firebaseHit().request.body).bundles[0]] })), next: (mark) => firebaseHit(JSON.stringify({ bundles: [{ app_id: mark, events: [{ name: '_vs', parameters: [] }] }] })) },
  ga3: { stored: uaHits[1], next: (mark) => record(`https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=${mark}`, { method: 'GET' }) },
  // one event a hit, so one row a hit
  snowplow: { stored: snowplowHits[0], next: (mark) => record(TP2, { body: JSON.stringify({ data: [{ e: mark, aid: 'bench' }] }), content_type: 'application/json' }) },
  adobeanalytics: { stored: adobeHits[0], next: (mark) => record(`https://acme.sc.omtrdc.net/b/ss/rs1/1/JS-2.24.0/s1?events=${mark}`, { method: 'GET' }) },
};

const b = await openBrowser();
const results = [];
try {
  // BENCH_VENDORS=firebase,ga3 measures only those
  const only = process.env.BENCH_VENDORS?.split(',');
  for (const [vendor, { stored, next }] of Object.entries(vendors).filter(([v]) => !only || only.includes(v))) {
    const page = await b.open('/report/ios', { storage: online });
    await page.click(`[data-tool="${vendor}"]`);
    await page.locator('.waiting-for-hits').waitFor();
    const loadStart = Date.now();
    await page.evaluate(
      ({ n, data }) => {
        for (let i = 0; i < n; i++) window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data });
      },
      { n: PRELOAD, data: JSON.stringify(stored) },
    );
    await page.waitForFunction((n) => document.querySelector('.report-view .report-entry')?.dataset.entry === String(n - 1), PRELOAD, { timeout: 120000, polling: 200 });
    const loadMs = Date.now() - loadStart;
    const times = [];
    for (let t = 0; t < TRIALS; t++) {
      const mark = `trial${t}x${vendor}`;
      times.push(
        await page.evaluate(
          ({ data, mark }) =>
            new Promise((done) => {
              const view = document.querySelector('.report-view');
              const start = performance.now();
              const seen = () => [...view.querySelectorAll('.report-entry')].slice(0, 3).some((row) => row.textContent.includes(mark));
              const observer = new MutationObserver(() => {
                if (!seen()) return;
                observer.disconnect();
                requestAnimationFrame(() => done(performance.now() - start));
              });
              observer.observe(view, { childList: true, subtree: true, characterData: true });
              window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data });
            }),
          { data: JSON.stringify(next(mark)), mark },
        ),
      );
    }
    times.sort((x, y) => x - y);
    results.push({ vendor, median: times[Math.floor(TRIALS / 2)], max: times.at(-1), loadMs });
    await page.close();
  }
} finally {
  await b.close();
}
for (const r of results) {
  console.log(`${r.vendor}: new hit on screen with ${PRELOAD} stored: median ${r.median.toFixed(1)} ms, max ${r.max.toFixed(1)} ms (target < ${TARGET_MS} ms; first ${PRELOAD} took ${r.loadMs} ms)`);
}
