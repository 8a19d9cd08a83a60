import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { online, shots, withBrowser } from './harness.mjs';
import { calls, screens, serviceAndBeacons, store, until } from './workflows-support.mjs';

const logcat = readFileSync(new URL('../fixtures/workflows/logcat-stream.txt', import.meta.url), 'utf8');
const jsQR = new URL('../../node_modules/jsqr/dist/jsQR.js', import.meta.url).pathname;

const DEVICES = 'List of devices attached\nemulator-5554          device product:sdk model:Pixel_7 device:emu transport_id:3\nABC123 unauthorized usb:1-1 transport_id:4\n';
const PACKAGES = 'package:com.example.shop versionCode:42\npackage:com.other.app versionCode:7\npackage:org.sample.notes versionCode:1003\n';
// A scripted phone behind the fake shell's sidecar: first matching argument prefix wins.
const phone = {
  replies: { discover_network_devices: { value: null } },
  sidecar: [
    { args: ['devices', '-l'], code: 0, stdout: DEVICES },
    { args: ['-t', '3', 'shell', 'pm'], code: 0, stdout: PACKAGES },
  ],
};

const lines = async (page) => (await calls(page, 'execute')).map(([, args]) => args.join(' '));

async function startDebugging(page) {
  await page.click('[data-device="emulator-5554"] [data-test="select-device"]');
  await page.click('[data-test="next"]');
  await page.locator('[data-package="com.example.shop"]').waitFor();
  await page.fill('[data-test="package-search"]', 'SHOP');
  await until(async () => (await page.locator('[data-package]').count()) === 1, { what: 'the search' });
  await page.click('[data-package="com.example.shop"] [data-test="debug-app"]');
  await page.screenshot({ path: `${shots}/android-setup-step-2.png` });
  await page.click('[data-test="start-debugging"]');
  await page.locator('.report-page').waitFor();
}

test('Android: pairing, device and app, the device log read into Firebase and Universal Analytics entries', async () => {
  await withBrowser(async (b) => {
    const beacons = await serviceAndBeacons(b.context);
    const page = await b.open('/', { storage: online, fake: phone });
    await page.locator('.news-item').first().waitFor();

    // resting on the Android tile starts the bridge server once
    await page.hover('[data-test="tile-android"]');
    await until(async () => (await lines(page)).includes('start-server'), { what: 'start-server' });
    await page.mouse.move(5, 300);
    await page.hover('[data-test="tile-android"]');
    await page.waitForTimeout(300);
    assert.equal((await lines(page)).filter((l) => l === 'start-server').length, 1);

    await page.click('[data-test="tile-android"]');
    await page.locator('[data-device="emulator-5554"]').waitFor();
    assert.equal(await page.textContent('[data-device="ABC123"] td:last-child'), 'Offline');
    await page.screenshot({ path: `${shots}/android-setup-step-1.png` });

    // Wi-Fi pairing: the QR code carries the pairing code the bridge is then given
    await page.click('[data-test="link-device"]');
    await page.locator('[data-test="pairing-qr"]').waitFor();
    await page.addScriptTag({ path: jsQR });
    const qr = await page.evaluate(async () => {
      const img = document.querySelector('[data-test="pairing-qr"]');
      await img.decode();
      const canvas = Object.assign(document.createElement('canvas'), { width: img.naturalWidth, height: img.naturalHeight });
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      return { width: img.naturalWidth, text: window.jsQR(data, canvas.width, canvas.height)?.data };
    });
    assert.equal(qr.width, 200);
    const [, code] = /^WIFI:T:ADB;S:Orvalis;P:([0-9a-z]+);;$/.exec(qr.text) ?? [];
    assert.ok(code, `QR text ${qr.text}`);
    assert.ok((await calls(page, 'invoke')).some(([n]) => n === 'discover_network_devices'));
    await page.screenshot({ path: `${shots}/android-pairing.png` });

    await page.evaluate(() => window.__fakeShell.emitEvent('mdns_device_found', ['192.168.1.7', '41000', 'adb-1A2B3C._adb-tls-pairing._tcp.local.']));
    await page.locator('[data-test="otp-dialog"]').waitFor();
    assert.ok((await lines(page)).includes(`pair 192.168.1.7:41000 ${code}`));
    assert.equal((await calls(page, 'emit')).filter(([n]) => n === 'stop_mdns_service').length, 0);

    // the port: typed digit by digit, the focus moves on by itself
    await until(() => page.evaluate(() => document.activeElement?.name === 'first'), { what: 'focus on the first box' });
    await page.keyboard.type('3a7519');
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.otp-box')].map((b) => b.value).join('')), '37519');
    await page.locator('[data-test="link-device-dialog"]').waitFor({ state: 'detached' });
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${shots}/android-port.png` });
    await page.evaluate(() => {
      // from now on the phone also shows up over Wi-Fi
      const base = window.__fakeShell;
      const wifi = 'List of devices attached\nemulator-5554 device product:sdk model:Pixel_7 device:emu transport_id:3\n192.168.1.7:37519 device product:shiba model:Pixel_8 device:shiba transport_id:5\n';
      base.onSidecar((_p, args) => (args[0] === 'devices' ? { code: 0, stdout: wifi } : args.includes('pm') ? { code: 0, stdout: 'package:com.example.shop versionCode:42\n' } : { code: 0 }));
    });
    await page.click('[data-test="otp-connect"]');
    await page.locator('[data-device="192.168.1.7:37519"]').waitFor();
    assert.ok((await lines(page)).includes('connect 192.168.1.7:37519'));
    assert.equal(await page.locator('[data-test="otp-dialog"]').count(), 0);

    // device, app, start: debug logging on, the report opens and the log stream starts
    await startDebugging(page);
    assert.deepEqual((await lines(page)).filter((l) => l.includes('setprop')), [
      '-t 3 shell setprop log.tag.FA VERBOSE',
      '-t 3 shell setprop log.tag.GAv4 VERBOSE',
      '-t 3 shell setprop log.tag.GoogleTagManager VERBOSE',
      '-t 3 shell setprop log.tag.FA-SVC VERBOSE',
      '-t 3 shell setprop debug.firebase.analytics.app com.example.shop',
    ]);
    await until(async () => (await calls(page, 'spawn')).length === 1, { what: 'the log stream' });
    assert.deepEqual((await calls(page, 'spawn'))[0][1], ['-t', '3', 'logcat', '-s', 'GAv4', 'FA', 'FA-SVC', 'GoogleTagManager']);
    assert.equal((await lines(page)).at(-1), '-t 3 logcat -c');

    // the log arrives in pieces of any size
    await page.evaluate((text) => {
      const child = window.__fakeShell.children[0];
      for (let i = 0; i < text.length; i += 300) child.stdout(text.slice(i, i + 300));
    }, logcat);
    await until(async () => (await store(page)).hits.length === 3, { what: 'three hits' });
    const s = await store(page);
    assert.deepEqual(s.hits.map((h) => h.vendorId), ['firebase', 'ga3', 'ga3']);
    assert.deepEqual(s.stats.firebase, { hits: 1, events: 3 });
    assert.equal(JSON.parse(s.hits[0].request.body).bundles[0].app_id, 'com.example.shop');
    assert.equal(s.adb.enabled, true);

    const rows = page.locator('.report-view .report-entry');
    assert.deepEqual(await page.locator('.report-tab').allTextContents(), ['Firebase', 'Universal Analytics']);
    // one Firebase entry per bundle of the batch
    const bundles = JSON.parse(s.hits[0].request.body).bundles.length;
    await until(async () => (await rows.count()) === bundles, { what: 'the Firebase entries' });
    await page.screenshot({ path: `${shots}/android-report-firebase.png` });
    await page.click('[data-tool="ga3"]');
    await until(async () => (await rows.count()) === 2, { what: 'the Universal Analytics entries' });
    await page.screenshot({ path: `${shots}/android-report-ga3.png` });

    // stay awake from the device menu; the footer follows
    await page.click('[data-test="device-menu"]');
    await page.click('.menu-item:has-text("Stay On")');
    await until(async () => (await lines(page)).includes('-t 3 shell svc power stayon true'), { what: 'stay on' });
    assert.equal(await page.getAttribute('.adb-footer .status-dot', 'data-state'), 'on');

    // home and back: the old reader is gone, exactly one new one reads
    await page.click('[data-test="device-menu"]');
    await page.click('.menu-item:has-text("Restart")');
    await page.locator('.home-page').waitFor();
    assert.equal((await store(page)).adb.device, null);
    await page.click('[data-test="tile-android"]');
    await page.locator('[data-device="emulator-5554"]').waitFor();
    await startDebugging(page);
    await until(async () => (await calls(page, 'spawn')).length === 2, { what: 'the second log stream' });
    assert.deepEqual(await page.evaluate(() => window.__fakeShell.children.map((c) => c.killed)), [true, false]);
    await page.evaluate(() => {
      for (const child of window.__fakeShell.children) child.stdout('12-14 10:16:00.000  5120  5188 V GAv4    : Delivering hit: v=1, t=event, tid=UA-12345-1\n');
    });
    await until(async () => (await store(page)).hits.length === 4, { what: 'the new hit' });
    await page.waitForTimeout(100);
    assert.equal((await store(page)).hits.length, 4);

    assert.deepEqual(
      beacons.filter((e) => e.en === 'view_modal').map((e) => e['ep.modal_name']),
      ['android linking qr', 'one time password'],
    );
    assert.deepEqual(screens(beacons), [
      'home',
      'android/setup/step-1',
      'android/setup/step-2',
      'report/firebase',
      'report/ga3',
      'home',
      'android/setup/step-1',
      'android/setup/step-2',
      'report/firebase',
    ]);
  });
});

test('Android: closing the pairing dialog before a device answers stops the discovery', async () => {
  await withBrowser(async (b) => {
    await serviceAndBeacons(b.context);
    const page = await b.open('/android-setup', { storage: online, fake: phone });
    await page.locator('[data-device="emulator-5554"]').waitFor();
    await page.click('[data-test="link-device"]');
    await page.locator('[data-test="pairing-qr"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-test="link-device-dialog"]').waitFor({ state: 'detached' });
    await page.evaluate(() => window.__fakeShell.emitEvent('mdns_device_found', ['192.168.1.7', '41000', 'x']));
    await page.waitForTimeout(200);
    assert.equal((await calls(page, 'emit')).filter(([n]) => n === 'stop_mdns_service').length, 1);
    assert.equal((await lines(page)).filter((l) => l.startsWith('pair')).length, 0);
    // the wizard will not move on without a device
    await page.click('[data-test="to-step-2"]');
    await page.locator('.Toastify__toast', { hasText: 'Please select a device first...' }).waitFor();
    assert.equal(await page.locator('[data-test="android-step-1"]').count(), 1);
  });
});
