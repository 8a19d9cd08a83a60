// Feeds the proxy's "proxy-event" lines to the built interface (the shipped dist, with the fake
// shell) and reads back what each report shows: every row, and for every row its detail, as
// drawn (table cells and JSON-tree nodes), plus the Firebase copy-as-JSON text. Writes it all as
// JSON for check.py and takes a screenshot of each report.
// Usage: node read-reports.mjs PROXY_JSONL OUT_JSON SHOTS_DIR
import { readFileSync, writeFileSync } from 'node:fs';
import { online, openBrowser } from '../browser/harness.mjs';

const [eventsFile, outFile, shotsDir] = process.argv.slice(2);
const events = readFileSync(eventsFile, 'utf8')
  .split('\n')
  .filter((line) => line.startsWith('{"event":"proxy-event"'))
  .map((line) => JSON.parse(line).payload);

// The direct children of a JSON tree's top node: [key, value as drawn]. A string is drawn in
// quotes with its quotes escaped; anything else as its text.
function treePairs(root) {
  const top = root?.querySelector('.json-formatter-row');
  if (!top) return null;
  const kids = top.querySelector(':scope > .json-formatter-children');
  return [...kids.children].map((row) => {
    const head = row.firstElementChild;
    const key = head.querySelector('.json-formatter-key')?.textContent.replace(/:$/, '') ?? null;
    const value = head.lastElementChild;
    const text = value.textContent;
    const isString = value.classList.contains('json-formatter-string');
    return [key, isString ? text.slice(1, -1).replace(/\\"/g, '"') : text];
  });
}

const b = await openBrowser({ build: 'shipped' });
const shown = {};
try {
  const page = await b.open('/report/ios', { storage: online });
  // the intake listens once the report's footer is up
  await page.locator('.fb-tip').waitFor();
  await page.evaluate(`window.treePairs = ${treePairs.toString()}`);
  await page.evaluate((list) => {
    for (const e of list) window.__fakeShell.emitEvent('proxy-event', e);
  }, events);
  const rowsOf = async (vendor) => {
    const sel = `[data-vendor="${vendor}"] .report-entry`;
    // a report with no row at all is read as such; check.py says what is missing
    await page
      .locator(sel)
      .first()
      .waitFor({ timeout: 5000 })
      .catch(() => {});
    return page.locator(sel).evaluateAll((els) => els.map((e) => Number(e.dataset.entry)).sort((x, y) => x - y));
  };

  // Firebase: every event of every bundle, its tables, its items and the copy.
  await page.click('[data-tool="firebase"]');
  await page
    .locator('.fb-entry')
    .first()
    .waitFor({ timeout: 5000 })
    .catch(() => {});
  const fbEntries = await page.locator('.fb-entry').evaluateAll((els) => els.map((e) => Number(e.dataset.entry)).sort((x, y) => x - y));
  shown.firebase = [];
  for (const i of fbEntries) {
    const entry = page.locator(`.fb-entry[data-entry="${i}"]`);
    const account = await entry.locator('.fb-entry-head .chip').textContent();
    const events = [];
    for (let j = 0; j < (await entry.locator('.fb-event').count()); j++) {
      await entry.locator('.fb-event').nth(j).click();
      for (const item of await page.locator('[data-section="items"] .fb-item summary').all()) await item.click();
      const detail = await page.locator('.fb-detail').evaluate((root) => {
        const tables = {};
        for (const section of root.querySelectorAll('[data-section]')) {
          const rows = [...section.querySelectorAll(':scope > .details-body > table.kv-table tr')].map((tr) => [...tr.children].map((c) => c.textContent));
          if (rows.length) tables[section.dataset.section] = rows;
        }
        const items = [...root.querySelectorAll('.fb-item')].map((item) => window.treePairs(item));
        return { name: root.querySelector('[data-test="event-name"]').textContent, row: null, tables, items };
      });
      detail.row = await entry.locator('.fb-event').nth(j).textContent();
      await page.click('[data-test="copy-event"]');
      detail.copy = await page.evaluate(() => window.__fakeShell.clipboardText);
      events.push(detail);
      if (account === 'com.corpus.h2' && detail.name === 'hard_values') await page.screenshot({ path: `${shotsDir}/corpus-firebase.png`, fullPage: true });
    }
    shown.firebase.push({ entry: i, account, events });
  }

  // Universal Analytics and Adobe: each row's text and its raw payload tree.
  for (const [vendor, tool] of [
    ['ga3', 'ga3'],
    ['adobeanalytics', 'adobeanalytics'],
  ]) {
    await page.click(`[data-tool="${tool}"]`);
    shown[vendor] = [];
    for (const i of await rowsOf(vendor)) {
      const row = page.locator(`[data-vendor="${vendor}"] .report-entry[data-entry="${i}"]`);
      await row.click();
      const text = await row.locator('.report-row-text').textContent();
      const raw = await page.locator('[data-section="raw"]').evaluate((s) => window.treePairs(s));
      shown[vendor].push({ entry: i, text, raw });
    }
    await page.screenshot({ path: `${shotsDir}/corpus-${vendor}.png` });
  }

  // Snowplow: each row (one per event), its payload table, its entities and its event's data.
  await page.click('[data-tool="snowplow"]');
  shown.snowplow = [];
  for (const i of await rowsOf('snowplow')) {
    const row = page.locator(`[data-vendor="snowplow"] .report-entry[data-entry="${i}"]`);
    await row.click();
    const text = await row.locator('.report-row-text').textContent();
    const account = await row.locator('[data-test="account"]').textContent();
    const fields = await page.locator('table.sp-payload tr').evaluateAll((trs) =>
      trs.map((tr) => [tr.querySelector('th').textContent, tr.querySelector('.sp-value')?.textContent ?? null, tr.querySelector('.sp-key')?.textContent ?? '']),
    );
    const entities = await page.locator('[data-section="entities"] .sp-schema-head').allTextContents();
    let eventData = null;
    if ((await page.locator('[data-section="events"] .details-badge').count()) > 0) {
      await page.locator('[data-section="events"] > summary').click();
      await page.locator('[data-section="events"] .sp-schema > summary').click();
      eventData = await page.locator('[data-section="events"] .sp-schema').evaluate((s) => window.treePairs(s));
    }
    shown.snowplow.push({ entry: i, text, account, fields, entities, eventData });
    if (text.startsWith('Page View')) await page.screenshot({ path: `${shotsDir}/corpus-snowplow.png` });
  }
} finally {
  await b.close();
}
writeFileSync(outFile, JSON.stringify(shown, null, 1));
console.log(`read back: ${Object.entries(shown).map(([k, v]) => `${k} ${v.length}`).join(', ')}`);
