// Layout at the smallest window size (1024 x 700): nothing needed hides behind a scrollbar or a toast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { online, shots, withBrowser } from './harness.mjs';
import { serviceAndBeacons } from './workflows-support.mjs';

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** Elements that scroll their content (the page included). */
const scrolled = (page) =>
  page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll('*')]
      .filter((e) => e.scrollHeight > e.clientHeight + 1 && (e === document.scrollingElement || ['auto', 'scroll'].includes(getComputedStyle(e).overflowY)))
      .map((e) => `${e.tagName}.${e.className} ${e.scrollHeight}/${e.clientHeight}`),
  );

test('iOS set-up: both steps fit without a scrollbar and a toast leaves the primary button free', async () => {
  await withBrowser(async (b) => {
    await serviceAndBeacons(b.context);
    const page = await b.open('/ios-setup', { storage: online, fake: { replies: { start_proxy: { pending: true } } } });
    await page.locator('[data-test="ios-step-1"]').waitFor();
    // a start without a port: the notice shows, the port is not awaited any more
    await page.evaluate(() => window.__fakeShell.emitEvent('proxy-event', { event_id: 'started', data: '{}' }));
    const toast = page.locator('.Toastify__toast', { hasText: 'ports not available' });
    await toast.waitFor();
    await page.locator('[data-test="port-unavailable"]').waitFor();
    assert.equal(await page.locator('[data-test="port-waiting"]').count(), 0);
    assert.equal(await page.getAttribute('[data-test="proxy-dot"]', 'data-state'), 'off');
    assert.deepEqual(await scrolled(page), []);
    assert.ok(!overlaps(await toast.boundingBox(), await page.locator('[data-test="next"]').boundingBox()), 'the toast covers Next');
    await page.screenshot({ path: `${shots}/ios-setup-step-1-no-port.png` });

    await page.click('[data-test="next"]');
    await page.locator('[data-test="ios-step-2"]').waitFor();
    assert.deepEqual(await scrolled(page), []);
    assert.ok(await toast.isVisible());
    assert.ok(!overlaps(await toast.boundingBox(), await page.locator('[data-test="start-debugging"]').boundingBox()), 'the toast covers Start Debugging');
    await page.screenshot({ path: `${shots}/ios-setup-step-2-toast.png` });
  });
});

test('Android pairing dialog: the steps read with their spaces', async () => {
  await withBrowser(async (b) => {
    await serviceAndBeacons(b.context);
    const fake = { replies: { discover_network_devices: { value: null } }, sidecar: [{ args: ['devices', '-l'], code: 0, stdout: 'List of devices attached\n' }] };
    const page = await b.open('/android-setup', { storage: online, fake });
    await page.click('[data-test="link-device"]');
    await page.locator('[data-test="pairing-qr"]').waitFor();
    const steps = await page.locator('.link-steps').innerText();
    assert.equal(steps.trim(), 'Settings → System → Developer Options → Wireless Debugging → Pair Device With QR Code');
    // on the screen too: between an arrow and the next step's first letter lies a space's width
    const gaps = await page.evaluate(() => {
      const ink = [...document.querySelectorAll('.link-steps li')].map((li) => {
        const text = li.firstChild;
        const range = document.createRange();
        range.setStart(text, text.data.search(/\S/));
        range.setEnd(text, text.data.trimEnd().length);
        const rects = range.getClientRects();
        return { first: rects[0], last: rects[rects.length - 1] };
      });
      return ink.slice(1).flatMap((r, i) => (Math.abs(r.first.top - ink[i].last.top) < 2 ? [r.first.left - ink[i].last.right] : []));
    });
    assert.ok(gaps.length >= 3 && gaps.every((g) => g >= 3), `gaps ${gaps}`);
    await page.screenshot({ path: `${shots}/android-pairing-steps.png` });
  });
});
