import { test } from 'node:test';
import assert from 'node:assert/strict';
import settings from '../../../config/settings.json' with { type: 'json' };
import { hitRecord, online, shots, withBrowser } from './harness.mjs';
import { controlPath } from './workflows-support.mjs';

const hits = [
  hitRecord('https://app-measurement.com:443/a', JSON.stringify({ bundles: [{ events: [{}, {}, {}] }, { events: [{}, {}, {}, {}] }] })),
  hitRecord('https://www.google-analytics.com/collect?v=1&tid=UA-12345-1&t=screenview&cd=Home', '', 'GET'),
  hitRecord('https://acme.collector.snplow.net/com.snowplowanalytics.snowplow/tp2', '{"schema":"iglu:x"}'),
  hitRecord('https://metrics.example.com/b/ss/rsid/1/JS-2.0/s1?pageName=<img src=x onerror=alert(1)>', '', 'GET'),
  hitRecord('https://cdn.example.com/app.js', '', 'GET'),
  hitRecord('https://ssl.google-analytics.com/batch', 'v=1&tid=UA-12345-1&t=event'),
];

test('a hit stream fills the iOS report tabs; Clear empties only the active one', async () => {
  const proxy = await controlPath();
  try {
    await withBrowser(async (b) => {
      const page = await b.open('/report/ios', { storage: online });
      assert.equal(await page.textContent('[data-test="proxy-address"]'), ':');
      await page.evaluate(
        ({ port, hits }) => {
          window.__fakeShell.emitEvent('proxy-event', { event_id: 'started', data: JSON.stringify({ port }) });
          for (const h of hits) window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(h) });
        },
        { port: proxy.port, hits },
      );
      const rows = page.locator('.report-view .hit-list-item');
      await rows.first().waitFor();
      assert.equal(await page.textContent('[data-test="proxy-address"]'), 'No network found', 'a proxy without an address to give');
      assert.equal(await page.getAttribute('[data-test="proxy-dot"]', 'data-state'), 'on');
      // the proxy's confirmed state: the user's setting (off) once the control request was answered
      await page.locator('[data-test="safe-mode-dot"][data-state="off"]').waitFor();
      const store = () => page.evaluate(() => {
        const { data } = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.main;
        return { vendors: data.hits.map((h) => h.vendorId), stats: data.stats };
      });
      assert.deepEqual((await store()).vendors, ['firebase', 'ga3', 'snowplow', 'adobeanalytics', 'ga3']);
      assert.deepEqual((await store()).stats.firebase, { hits: 1, events: 7 });
      for (const tab of ['firebase', 'ga3', 'snowplow', 'adobeanalytics']) {
        await page.click(`[data-tool="${tab}"]`);
        await page.locator(`.report-tab-active[data-tool="${tab}"]`).waitFor();
        await rows.first().waitFor();
        if (tab === 'adobeanalytics') await page.screenshot({ path: `${shots}/report-ios.png` });
      }
      assert.equal(await page.locator('.report-view img[src="x"]').count(), 0, 'nothing from a hit becomes markup');

      await page.click('[data-tool="ga3"]');
      await page.click('[data-test="clear"]');
      await page.locator('.waiting-for-hits').waitFor();
      assert.deepEqual((await store()).vendors, ['firebase', 'snowplow', 'adobeanalytics']);
      await page.click('[data-tool="snowplow"]');
      await rows.first().waitFor();
      // the user's safe-mode setting went to the reported port once, right after "started"
      assert.deepEqual(proxy.seen, [`/dta/${settings.safe_mode_token}/safe-mode/off`]);
      assert.deepEqual(proxy.keys, ['fake-control-key'], 'with the key the native side gave this window');
    });
  } finally {
    await proxy.close();
  }
});

test('Ctrl+D switches the colour mode, which survives a new start', async () => {
  await withBrowser(async (b) => {
    const page = await b.open('/settings', { storage: online });
    await page.locator('.settings-page').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    await page.keyboard.press('Control+d');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvalis-color-mode')), 'dark');
    await page.click('.details summary');
    await page.locator('.json-formatter-dark').first().waitFor();
    await page.screenshot({ path: `${shots}/settings-dark.png` });
    await page.reload();
    await page.locator('.settings-page').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    await page.click('[data-test="dark-switch"]');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvalis-color-mode')), 'auto');
  });
});
