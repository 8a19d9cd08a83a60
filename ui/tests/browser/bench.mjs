// Benchmark: with 10,000 hits in the store, how long a new hit takes to reach the screen
// (event delivered -> its row in the DOM -> next animation frame). Reports against the target; a benchmark, so it never fails the run.
import { hitRecord, online, openBrowser } from './harness.mjs';

const TARGET_MS = 100;
const PRELOAD = 10_000;
const TRIALS = 15;

const b = await openBrowser();
try {
  const page = await b.open('/report/ios', { storage: online });
  await page.locator('.waiting-for-hits').waitFor();
  await page.evaluate(
    ({ n, make }) => {
      const hit = new Function('i', make);
      for (let i = 0; i < n; i++) window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(hit(i)) });
    },
    {
      n: PRELOAD,
      make: `return ${JSON.stringify(hitRecord('https://app-measurement.com:443/a', JSON.stringify({ bundles: [{ events: [{ name: 'screen_view' }] }] })))};`,
    },
  );
  await page.locator('.report-view .hit-list-item').first().waitFor({ timeout: 60000 });
  const times = [];
  for (let t = 0; t < TRIALS; t++) {
    const url = `https://app-measurement.com:443/a?trial=${t}`;
    const ms = await page.evaluate(
      ({ data }) =>
        new Promise((done) => {
          // Views show the newest entry at the top: the hit is on screen once the first row changes.
          const view = document.querySelector('.report-view');
          const first = () => view.querySelector('.hit-list-item');
          const before = first();
          const beforeText = before?.textContent;
          const start = performance.now();
          const observer = new MutationObserver(() => {
            if (first() === before && first()?.textContent === beforeText) return;
            observer.disconnect();
            requestAnimationFrame(() => done(performance.now() - start));
          });
          observer.observe(view, { childList: true, subtree: true, characterData: true });
          window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data });
        }),
      { data: JSON.stringify(hitRecord(url, JSON.stringify({ bundles: [{ app_id: url, events: [{ name: 'screen_view' }] }] }))) },
    );
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`new hit on screen with ${PRELOAD} hits stored: median ${median.toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms (target < ${TARGET_MS} ms)`);
  if (median >= TARGET_MS) console.log(`bench: median above the ${TARGET_MS} ms target`);
} finally {
  await b.close();
}
