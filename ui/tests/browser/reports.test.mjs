import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API, online, openBrowser, shots } from './harness.mjs';
import { adobeHits, androidBatch, firebaseHit, record, schemaList, snowplowHits, uaHits } from '../fixtures/reports/hits.mjs';

const send = (page, hits) =>
  page.evaluate((list) => {
    for (const h of list) window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(h) });
  }, hits);

/** The maker's schema relay: the list and one small document per URI; counts the requests. */
async function schemaService(context) {
  const seen = [];
  const cors = { 'access-control-allow-origin': '*', 'content-type': 'application/json' };
  await context.route(`${API}/api/proxy/sp/iglu/**`, (route) => {
    const url = route.request().url();
    seen.push(url.slice(API.length));
    if (url === `${API}/api/proxy/sp/iglu/list`) return route.fulfill({ status: 200, headers: cors, body: JSON.stringify(schemaList) });
    const uri = url.slice(`${API}/api/proxy/sp/iglu/details/`.length);
    const [vendor, name, format, version] = uri.split('/');
    return route.fulfill({
      status: 200,
      headers: cors,
      body: JSON.stringify({ $schema: 'http://iglucentral.com/schemas/com.snowplowanalytics.self-desc/schema/jsonschema/1-0-0#', self: { vendor, name, format, version }, type: 'object', properties: { id: { type: 'string' } } }),
    });
  });
  return seen;
}

test('each iOS report shows realistic hits of its vendor', async () => {
  const b = await openBrowser();
  try {
    const schemaRequests = await schemaService(b.context);
    const page = await b.open('/report/ios', { storage: online });
    await page.locator('.fb-tip').waitFor();
    await page.screenshot({ path: `${shots}/reports-firebase-empty.png` });
    await send(page, [firebaseHit(), ...uaHits, ...adobeHits, ...snowplowHits]);

    // Firebase: three bundles, the oldest selected; an e-commerce event in detail
    await page.locator('.fb-entry').nth(2).waitFor();
    assert.deepEqual(await page.locator('.fb-entry').evaluateAll((els) => els.map((e) => e.dataset.entry)), ['2', '1', '0']);
    await page.locator('.fb-event', { hasText: 'purchase' }).click();
    assert.equal(await page.textContent('[data-test="event-name"]'), 'purchase');
    assert.equal(await page.locator('[data-section="items"] > summary .details-badge').textContent(), '2');
    await page.locator('[data-section="items"] .fb-item summary').first().click();
    await page.locator('.fb-event .fb-event-pos').first().hover();
    await page.locator('.list-tips-table', { hasText: 'Screen Name' }).waitFor();
    await page.screenshot({ path: `${shots}/reports-firebase.png` });
    await page.locator('.fb-event', { hasText: 'error' }).click();
    assert.match(await page.textContent('[data-test="error-box"]'), /Cause: Event name is reserved/);
    await page.click('[data-test="copy-event"]');
    const copy = JSON.parse(await page.evaluate(() => window.__fakeShell.clipboardText));
    assert.deepEqual([copy.version, copy.platform, copy.event.name], ['1', 'IOS', '_err']);
    await page.screenshot({ path: `${shots}/reports-firebase-error.png` });

    // Universal Analytics: three batch hits and two query hits
    await page.click('[data-tool="ga3"]');
    await page.locator('[data-vendor="ga3"] .report-entry').nth(4).waitFor();
    assert.deepEqual(await page.locator('[data-vendor="ga3"] .report-row-text').allTextContents(), [
      "event → ['video', 'play', '', ,0]",
      'pageview → /cart',
      'timing',
      'event',
      'screenview',
    ]);
    await page.locator('[data-vendor="ga3"] .report-row-text').first().hover();
    await page.locator('.v-popper__popper', { hasText: "['video', 'play', '', ,0]" }).waitFor();
    await page.locator('[data-vendor="ga3"] .report-entry').nth(1).click();
    await page.locator('[data-section="raw"] .json-formatter-row').first().waitFor();
    await page.screenshot({ path: `${shots}/reports-ua.png` });
    // a long list draws the newest rows and the rest as the user scrolls down
    await send(page, Array.from({ length: 150 }, (_, i) => record(`https://www.google-analytics.com/collect?v=1&tid=UA-7-7&t=pageview&dp=/p${i}`, { method: 'GET' })));
    await page.locator('[data-vendor="ga3"] .report-entry[data-entry="154"]').waitFor();
    assert.equal(await page.locator('[data-vendor="ga3"] .report-entry').count(), 100);
    await page.locator('[data-vendor="ga3"] .report-list-scroll').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.locator('[data-vendor="ga3"] .report-entry[data-entry="0"]').waitFor();

    // Adobe: suites, event chips, resolved props
    await page.click('[data-tool="adobeanalytics"]');
    await page.locator('[data-vendor="adobeanalytics"] .report-entry').nth(1).waitFor();
    await page.locator('[data-vendor="adobeanalytics"] .report-entry').first().click();
    assert.match(await page.textContent('[data-section="props"]'), /Checkout/);
    assert.equal(await page.textContent('[data-section="props"] .details-badge'), '3');
    await page.screenshot({ path: `${shots}/reports-adobe.png` });
    await page.keyboard.press('Control+d');
    await page.screenshot({ path: `${shots}/reports-adobe-dark.png` });
    await page.keyboard.press('Control+d');

    // Snowplow: decoded events and entities, schemas from the service, the explorer
    await page.click('[data-tool="snowplow"]');
    // one row per event: the POST with a click and a structured event is two rows
    await page.locator('[data-vendor="snowplow"] .report-entry').nth(3).waitFor();
    assert.deepEqual(await page.locator('[data-vendor="snowplow"] .report-row-text').allTextContents(), [
      'Page View → /shop/shoes',
      'Custom Structured Event',
      'unstruct_event → button_click',
      'unstruct_event → screen_view',
    ]);
    await page.locator('[data-vendor="snowplow"] .report-entry').nth(1).click();
    assert.equal(await page.textContent('[data-section="entities"] > summary .details-badge'), '4');
    await page.locator('[data-section="entities"] .sp-schema summary').first().click();
    await page.locator('[data-section="entities"] [data-tab="schema"]').first().click();
    await page.locator('[data-section="entities"] .json-formatter-row').first().waitFor();
    await page.screenshot({ path: `${shots}/reports-snowplow.png` });
    await page.click('[data-test="open-explorer"]');
    await page.locator('[data-test="schemas-count"]', { hasText: String(schemaList.length) }).waitFor();
    await page.click('[data-test="schema-select"]');
    await page.keyboard.type('snowplow');
    await page.screenshot({ path: `${shots}/reports-snowplow-search.png` });
    await page.keyboard.press('Backspace', { delay: 10 });
    for (let i = 0; i < 8; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type('checkout');
    await page.keyboard.press('Enter');
    await page.locator('.sp-explorer-body .json-formatter-row').first().waitFor();
    await page.locator('.sp-explorer .multiselect__content-wrapper').waitFor({ state: 'hidden' });
    await page.screenshot({ path: `${shots}/reports-snowplow-explorer.png` });
    await page.keyboard.press('Escape');
    // the list once; each listed context schema once, whatever the number of hits and views
    const details = schemaRequests.filter((p) => p.includes('/details/'));
    assert.equal(schemaRequests.filter((p) => p.endsWith('/list')).length, 1);
    assert.equal(new Set(details).size, details.length);
    assert.ok(details.some((p) => p.endsWith('com.acme/checkout_step/jsonschema/2-1-0')));

    assert.equal(await page.locator('.report-view img, .report-view b').count(), 0, 'nothing from a hit becomes markup');
  } finally {
    await b.close();
  }
});

test('a form POST and hits the reports cannot read come through the intake as rows', async () => {
  const b = await openBrowser();
  try {
    const page = await b.open('/report/ios', { storage: online });
    await page.locator('.fb-tip').waitFor();
    const form = 'application/x-www-form-urlencoded';
    await send(page, [
      firebaseHit(),
      // a batch the capture could not decode, kept in base64
      firebaseHit(Buffer.from([0x0a, 0x05, 0xff, 0x00, 0x12]).toString('base64')),
      record('https://www.google-analytics.com/collect', { body: Buffer.from('v=1&tid=UA-12345-4&t=pageview&dp=%2Fform').toString('base64'), content_type: form }),
      record('https://ssl.google-analytics.com/batch', { body: 'v=1&tid=UA-12345-1&t=event', content_type: form }),
    ]);
    await page.locator('.fb-entry').nth(3).waitFor();
    assert.equal(await page.locator('.fb-entry').first().locator('.fb-entry-head').textContent(), 'Unreadable upload');
    await page.locator('[data-test="unreadable-row"]').click();
    assert.equal(await page.textContent('[data-section="raw-body"] pre'), 'CgX/ABI=');
    await page.screenshot({ path: `${shots}/reports-firebase-unreadable.png` });

    await page.click('[data-tool="ga3"]');
    await page.locator('[data-vendor="ga3"] .report-entry').nth(1).waitFor();
    assert.deepEqual(await page.locator('[data-vendor="ga3"] .report-row-text').allTextContents(), ['Unreadable hit', 'pageview → /form']);
    await page.locator('[data-vendor="ga3"] .report-entry').first().click();
    assert.match(await page.textContent('[data-section="raw"] [data-test="unreadable"]'), /could not be decoded/);
    await page.screenshot({ path: `${shots}/reports-ua-unreadable.png` });
  } finally {
    await b.close();
  }
});

test('the Android report reads device-log hits', async () => {
  const b = await openBrowser();
  try {
    const page = await b.open('/report/android', { storage: online });
    await page.locator('.waiting-for-hits').waitFor();
    await page.evaluate(
      (hits) => {
        const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('main');
        for (const h of hits) store.data.hits.push(h);
      },
      [
        { ...record('https://region1.app-measurement.com:443/a', { body: androidBatch, content_type: 'application/x-www-form-urlencoded' }), vendorId: 'firebase' },
        { ...record('https://region1.google-analytics.com/j/collect?v=1&t=screenview&cd=Home%20Screen&tid=UA-12345-3', { method: 'GET', body: '' }), vendorId: 'ga3' },
      ],
    );
    await page.locator('.fb-event', { hasText: 'add_to_cart' }).click();
    assert.equal(await page.textContent('[data-section="items"] > summary .details-badge'), '2');
    assert.equal(await page.textContent('[data-section="audiences"] > summary .details-badge'), '2');
    await page.click('[data-test="copy-event"]');
    const copy = JSON.parse(await page.evaluate(() => window.__fakeShell.clipboardText));
    assert.deepEqual([copy.platform, copy.event.audience_memberships], ['ANDROID', []]);
    await page.screenshot({ path: `${shots}/reports-firebase-android.png` });
    await page.click('[data-tool="ga3"]');
    assert.equal(await page.locator('[data-vendor="ga3"] .report-row-text').textContent(), 'screenview');
  } finally {
    await b.close();
  }
});
