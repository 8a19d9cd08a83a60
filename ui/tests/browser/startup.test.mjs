import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shots, withBrowser } from './harness.mjs';

const splashFake = {
  label: 'splashscreen',
  os: { arch: 'x86_64', platform: 'linux', type: 'Linux', version: '6.1.0' },
  replies: {
    get_machine_id: { value: 'MID-BROWSER' },
    get_default_interface: { value: '{"ipv4":"192.168.1.20","ipv6":"fe80::20"}', delayMs: 300 },
    close_splashscreen: { value: null },
  },
};

test('the splash gathers, the main window takes system_info over and the splash hands off', async () => {
  await withBrowser(async (b) => {
    const main = await b.open('/index.html');
    await main.locator('.offline').waitFor();
    const splash = await b.open('/splash', { fake: splashFake, size: { width: 640, height: 411 } });
    await splash.waitForFunction(() => parseInt(document.querySelector('[data-test="progress"]').textContent) >= 30);
    await splash.screenshot({ path: `${shots}/splash.png` });
    await splash.waitForFunction(() => window.__fakeShell.callsOf('invoke', 'close_splashscreen').length === 1, null, { timeout: 10000 });
    assert.equal(await splash.textContent('[data-test="progress"]'), '100%');
    assert.deepEqual(b.service.pings.map((h) => [h['wemko-auth'], h['wemko-version']]), [['MID-BROWSER', '1.2.4']]);
    // the main window left the offline screen through the shared local storage
    await main.locator('.offline').waitFor({ state: 'detached' });
    await main.locator('.title-link-active', { hasText: 'Home' }).waitFor();
    const info = await main.evaluate(() => JSON.parse(localStorage.getItem('system_info')));
    assert.equal(info.mid, 'MID-BROWSER');
    assert.equal(info.network.default_interface.ipv4, '192.168.1.20');
  });
});

test('offline screen: reason as text, "Try Again" until the service lets the user in', async () => {
  await withBrowser(async (b) => {
    b.service.ping = { status: 'maintenance', reason: 'Back at <b>noon</b>', reload: true };
    const splash = await b.open('/splash', { fake: splashFake, size: { width: 640, height: 411 } });
    const main = await b.open('/settings');
    await main.locator('[data-test="offline-reason"]', { hasText: 'Back at <b>noon</b>' }).waitFor();
    assert.equal(await main.locator('[data-test="offline-reason"] b').count(), 0);
    await main.screenshot({ path: `${shots}/offline.png` });
    await splash.close();

    b.service.ping = { status: 'ok' };
    b.service.delayMs = 400;
    await main.click('[data-test="try-again"]');
    await main.locator('[data-test="try-again-busy"]').waitFor();
    await main.locator('.settings-page').waitFor();
    assert.equal(b.service.pings.at(-1)['wemko-auth'], 'MID-BROWSER');
  });
});

test('offline screen without "Try Again" when the service says so', async () => {
  await withBrowser(async (b) => {
    b.service.ping = { status: 'eol', reason: 'This version is no longer supported.', reload: false };
    const splash = await b.open('/splash', { fake: splashFake, size: { width: 640, height: 411 } });
    await splash.waitForFunction(() => JSON.parse(localStorage.getItem('system_info'))?.offline_reload_option === false);
    const main = await b.open('/');
    await main.locator('[data-test="offline-reason"]', { hasText: 'no longer supported' }).waitFor();
    assert.equal(await main.locator('[data-test="try-again"]').count(), 0);
  });
});

test('the shipped build, with no maker addresses, hands over to the home page and asks no one', async () => {
  await withBrowser(
    async (b) => {
      const main = await b.open('/index.html');
      const splash = await b.open('/splash', { fake: splashFake, size: { width: 640, height: 411 } });
      await splash.waitForFunction(() => window.__fakeShell.callsOf('invoke', 'close_splashscreen').length === 1, null, { timeout: 10000 });
      await main.locator('.home-page').waitFor();
      assert.equal(await main.locator('.offline').count(), 0);
      assert.equal(await main.locator('[data-test="news-list"]').count(), 0, 'no news block');
      assert.equal(await main.locator('.announcement').count(), 0, 'no announcement');
      assert.equal(await main.locator('[data-test="to-sponsor"]').count(), 0, 'no sponsor block');
      await main.screenshot({ path: `${shots}/home-shipped.png` });
      await main.click('.title-link >> text=About');
      await main.locator('.faq', { hasText: 'sends no usage events at all' }).waitFor();
      assert.deepEqual(b.outside, [], 'no request beyond the served files');
    },
    { build: 'shipped' },
  );
});
