import { test } from 'node:test';
import assert from 'node:assert/strict';
import settings from '../../../config/settings.json' with { type: 'json' };
import { hitRecord, online, shots, withBrowser } from './harness.mjs';
import { calls, controlPath, screens, serviceAndBeacons, store, until } from './workflows-support.mjs';

test('iOS: from the home page through proxy and certificate set-up to the report, and home again', async () => {
  const proxy = await controlPath();
  try {
    await withBrowser(async (b) => {
      const beacons = await serviceAndBeacons(b.context);
      const page = await b.open('/', { storage: online, fake: { replies: { start_proxy: { pending: true } } } });

      // home: the feed's announcement as text, its news as links with the campaign parameters
      await page.locator('.news-item').first().waitFor();
      assert.equal(await page.textContent('[data-test="announcement"]'), 'Scheduled maintenance <b>tonight</b> 22:00 UTC');
      assert.equal(await page.locator('.announcement b').count(), 0);
      assert.equal(
        await page.getAttribute('.news-item a', 'href'),
        'https://news.orvalis.app/posts/124?utm_medium=for_apps&utm_source=orvalis&utm_campaign=news_feed',
      );
      await page.screenshot({ path: `${shots}/home.png` });
      await page.click('.news-item a');
      assert.deepEqual((await calls(page, 'openUrl')).map(([url]) => url), [
        'https://news.orvalis.app/posts/124?utm_medium=for_apps&utm_source=orvalis&utm_campaign=news_feed',
      ]);
      await until(() => beacons.some((e) => e.en === 'outgoing_link'), { what: 'outgoing_link' });
      assert.equal(beacons.find((e) => e.en === 'outgoing_link')['ep.link_url'], 'https://news.orvalis.app/posts/124');

      // step 1: the proxy starts once; its port arrives with "started"
      await page.click('[data-test="tile-ios"]');
      await page.locator('[data-test="ios-step-1"]').waitFor();
      assert.equal(await page.textContent('[data-test="proxy-server"]'), '192.168.1.20');
      await page.locator('[data-test="port-waiting"]').waitFor();
      assert.equal((await calls(page, 'invoke')).filter(([n]) => n === 'start_proxy').length, 1);
      await page.evaluate((port) => window.__fakeShell.emitEvent('proxy-event', { event_id: 'started', data: JSON.stringify({ port }) }), proxy.port);
      await page.locator('[data-test="proxy-port"]', { hasText: proxy.port }).waitFor();
      assert.equal(await page.textContent('[data-test="proxy-address"]'), `192.168.1.20:${proxy.port}`);
      await until(() => proxy.seen.length === 1, { what: 'the control request' });
      assert.deepEqual(proxy.seen, [`/dta/${settings.safe_mode_token}/safe-mode/off`]);
      await page.screenshot({ path: `${shots}/ios-setup-step-1.png` });

      // the video dialog stays empty while its video cannot load, and Escape closes it
      await page.click('[data-test="how-to-video"]');
      await page.locator('[data-test="video-player"]').waitFor({ state: 'attached' });
      assert.equal(await page.isVisible('[data-test="video-player"]'), false);
      await page.keyboard.press('Escape');
      await page.locator('[data-test="video-player"]').waitFor({ state: 'detached' });

      // step 2: the certificate page's address
      await page.click('[data-test="next"]');
      assert.equal(await page.inputValue('[data-test="ca-url"]'), `http://${settings.ca_host}`);
      await page.screenshot({ path: `${shots}/ios-setup-step-2.png` });
      await page.click('[data-test="start-debugging"]');
      await page.locator('.report-page').waitFor();
      await page.evaluate(
        (hit) => window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(hit) }),
        hitRecord('https://www.google-analytics.com/collect?v=1&tid=UA-12345-1&t=screenview', '', 'GET'),
      );
      await until(async () => (await store(page)).hits.length === 1, { what: 'the hit' });

      // home again ends the subscription: a later hit is not stored
      await page.click('[data-test="device-menu"]');
      await page.click('.menu-item:has-text("Restart")');
      await page.locator('.home-page').waitFor();
      await until(() => screens(beacons).at(-1) === 'home', { what: 'home screen_view' });
      await page.evaluate(
        (hit) => window.__fakeShell.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(hit) }),
        hitRecord('https://www.google-analytics.com/collect?v=1&tid=UA-12345-1&t=event', '', 'GET'),
      );
      assert.equal((await store(page)).hits.length, 1);
      assert.equal((await calls(page, 'invoke')).filter(([n]) => n === 'start_proxy').length, 1);
      assert.deepEqual(screens(beacons), ['home', 'ios/setup/step-1', 'ios/setup/step-2', 'report/firebase', 'home']);
      assert.deepEqual(
        beacons.map((e) => e._s),
        beacons.map((_, i) => String(i + 1)),
        'one beacon per event, numbered in order',
      );
    });
  } finally {
    await proxy.close();
  }
});

test('help pages: the supported vendors and three steps each', async () => {
  await withBrowser(async (b) => {
    await serviceAndBeacons(b.context);
    for (const [path, steps, vendors] of [
      ['/help/android', ['Select Device', 'Choose App', 'Check the data'], 2],
      ['/help/ios', ['Configure your phone', 'Certificate Setup', 'Check the data'], 4],
    ]) {
      const page = await b.open(path, { storage: online });
      await page.locator('.help-step').first().waitFor();
      assert.deepEqual(await page.locator('.help-step-title').allTextContents(), steps);
      assert.equal(await page.locator('.help-vendor').count(), vendors);
      await page.screenshot({ path: `${shots}/help${path.replace('/help', '').replace('/', '-')}.png` });
      await page.close();
    }
  });
});
