import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '@/App.vue';
import DevicesList from '@/components/DevicesList.vue';
import AppsList from '@/components/AppsList.vue';
import { useMainStore } from '@/stores/main';
import { errorToast } from '@/services/toast';
import { pageLocation } from '@/telemetry';
import settings from '@settings';
import { flushPromises, mountWithApp, useFakeShell } from '../helpers';
import { $, $$, fakeTimeouts, keydown, mountHosted, online, sentEventNames, settle } from './host';
import { DEVICE, DEVICES_OUT, PACKAGES_OUT } from './fixtures';
import type { FakeShell } from '@/shell/fake';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

beforeEach(fakeTimeouts);

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

/** A phone on the bridge: devices, packages and a record of every command line. */
function phone(overrides: { devices?: string | null; packages?: string | null; fail?: (args: string[]) => boolean } = {}): FakeShell {
  const fake = useFakeShell();
  fake.reply('discover_network_devices', null);
  fake.onSidecar((_p, args) => {
    if (overrides.fail?.(args)) return { code: 1 };
    if (args[0] === 'devices') return overrides.devices === null ? { code: 1 } : { code: 0, stdout: overrides.devices ?? DEVICES_OUT };
    if (args.includes('pm')) return overrides.packages === null ? { code: 1 } : { code: 0, stdout: overrides.packages ?? PACKAGES_OUT };
    return { code: 0 };
  });
  return fake;
}

const commandLines = (fake: FakeShell) => fake.callsOf('execute').map((c) => (c.args as string[]).join(' '));
const rows = () => $$('[data-test="devices"] tbody tr').map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent!.trim()));

describe('device list', () => {
  it('lists devices with model and state; only usable ones can be selected', async () => {
    phone();
    await mountHosted(DevicesList);
    await settle(520);
    expect($$('[data-test="devices"] th').map((th) => th.textContent)).toEqual([' ID ', ' Model ', ' State ', ' RELOAD ']);
    expect(rows()).toEqual([
      ['emulator-5554', 'Pixel_7 / emu', 'device', 'Select'],
      ['ABC123', '/', 'unauthorized', 'Offline'],
    ]);
    expect($$('[data-test="select-device"]')).toHaveLength(1);
    expect($('[data-test="devices-hint"]')!.textContent).toBe('Before proceeding, please choose a device from the list above...');
  });

  it.each([
    ['a failed listing', null],
    ['an empty listing', 'List of devices attached\n\n'],
  ])('%s shows " No Devices Available " and how to get one', async (_name, devices) => {
    phone({ devices });
    await mountHosted(DevicesList);
    await settle(520);
    expect($('[data-test="no-devices"]')!.textContent).toBe(' No Devices Available ');
    expect($('[data-test="devices-hint"]')!.textContent).toBe('No devices detected; please connect your device and then click the "reload" button.');
  });

  it('keeps the spinner 500 ms after a quick answer, and drops it at once after a slow one', async () => {
    const fake = phone();
    await mountHosted(DevicesList);
    const spinning = () => $('[data-test="devices"] .spinner') !== null;
    expect(spinning()).toBe(true);
    await vi.advanceTimersByTimeAsync(499);
    expect(spinning()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(spinning()).toBe(false);

    fake.onSidecar(() => new Promise((ok) => setTimeout(() => ok({ code: 0, stdout: DEVICES_OUT }), 700)));
    $('[data-test="reload-devices"]')!.click();
    await vi.advanceTimersByTimeAsync(699);
    expect(spinning()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(spinning()).toBe(false);
  });

  it('selecting sets the four log tags one after another; selecting again only clears the choice', async () => {
    const fake = phone();
    let running = 0;
    let overlapped = false;
    fake.onSidecar(async (_p, args) => {
      if (args[0] === 'devices') return { code: 0, stdout: DEVICES_OUT };
      overlapped ||= running++ > 0;
      await new Promise((ok) => setTimeout(ok, 5));
      running--;
      return { code: 0 };
    });
    const setStep = vi.fn();
    await mountHosted(DevicesList, { props: { onSetStep: setStep } });
    await settle(520);
    $('[data-test="select-device"]')!.click();
    await settle(40);
    const store = useMainStore();
    expect(store.adb.device).toEqual(DEVICE);
    expect(setStep).toHaveBeenCalledWith('appsList');
    expect(commandLines(fake).slice(1)).toEqual(
      ['log.tag.FA', 'log.tag.GAv4', 'log.tag.GoogleTagManager', 'log.tag.FA-SVC'].map((p) => `-t 3 shell setprop ${p} VERBOSE`),
    );
    expect(overlapped).toBe(false);
    expect($('[data-test="select-device"] svg')).not.toBeNull();
    expect($('[data-test="devices-hint"]')).toBeNull();

    $('[data-test="select-device"]')!.click();
    await settle(20);
    expect(store.adb.device).toBeNull();
    expect(commandLines(fake)).toHaveLength(5);
    expect(setStep).toHaveBeenCalledTimes(1);
  });
});

describe('app list', () => {
  it('lists the apps, filters them by name in any case and picks one for debugging', async () => {
    const fake = phone();
    useMainStore().adb.device = { ...DEVICE };
    await mountHosted(AppsList);
    expect(commandLines(fake)).toEqual(['-t 3 shell pm list packages -3 --show-versioncode']);
    const names = () => $$('[data-test="apps"] tbody tr').map((tr) => tr.querySelector('td')!.textContent);
    expect(names()).toEqual(['com.example.shop', 'com.other.app', 'org.sample.EXAMPLE.notes']);
    const search = $('[data-test="package-search"]') as HTMLInputElement;
    search.value = 'EXAMPLE';
    search.dispatchEvent(new Event('input'));
    await flushPromises();
    expect(names()).toEqual(['com.example.shop', 'org.sample.EXAMPLE.notes']);
    $$('[data-test="debug-app"]')[1].click();
    await flushPromises();
    expect(useMainStore().adb.package).toEqual({ name: 'org.sample.EXAMPLE.notes', version_code: '1003' });
    expect($('[data-test="selected-app"]')!.textContent).toBe('Selected');
    expect($('[data-package="org.sample.EXAMPLE.notes"] a')).toBeNull();
  });

  it.each([
    ['an empty list', '', true],
    ['a failed listing', null, false],
  ])('%s', async (_name, packages, emptyRow) => {
    phone({ packages });
    useMainStore().adb.device = { ...DEVICE };
    await mountHosted(AppsList);
    expect($$('[data-package]')).toHaveLength(0);
    expect($('[data-test="no-apps"]')?.textContent ?? null).toBe(emptyRow ? ' No Apps Available ' : null);
  });
});

describe('Wi-Fi pairing', () => {
  async function openPairing(fake: FakeShell) {
    await mountHosted(DevicesList);
    await settle(520);
    const track = vi.spyOn(useMainStore().ga4track, 'trackEvent');
    let listenersAtDiscovery = -1;
    fake.reply('discover_network_devices', () => {
      listenersAtDiscovery = fake.listenerCount('mdns_device_found');
      return null;
    });
    $('[data-test="link-device"]')!.click();
    await settle();
    return { track, listenersAtDiscovery: () => listenersAtDiscovery };
  }

  const found = ['192.168.1.7', '41000', 'adb-1A2B3C-xyz._adb-tls-pairing._tcp.local.'];

  it('listens, then discovers; a device found is paired and the port dialog follows', async () => {
    const fake = phone();
    const { track, listenersAtDiscovery } = await openPairing(fake);
    expect($('[data-test="link-device-dialog"]')!.textContent).toContain('Link New Device');
    expect(listenersAtDiscovery()).toBe(1);
    expect(track).toHaveBeenCalledWith('view_modal', {
      page_location: pageLocation('/android-setup/step-1'),
      screen_name: 'android/setup/step-1',
      screen_class: 'android/setup/step-1',
      modal_name: 'android linking qr',
    });

    fake.emitEvent('mdns_device_found', found);
    await settle(50);
    const pair = commandLines(fake).find((l) => l.startsWith('pair '))!;
    expect(pair).toMatch(/^pair 192\.168\.1\.7:41000 [0-9a-z]{6,16}$/);
    expect(useMainStore().ip).toBe('192.168.1.7');
    expect($('[data-test="otp-dialog"]')).not.toBeNull();
    expect($('[data-test="link-device-dialog"]')).toBeNull();
    expect(fake.listenerCount('mdns_device_found')).toBe(0);
    expect(fake.callsOf('emit', 'stop_mdns_service')).toHaveLength(0);
    expect(track).toHaveBeenCalledWith('view_modal', expect.objectContaining({ modal_name: 'one time password', screen_name: 'android/setup/step-1' }));

    // the port: 3 7 5 1 9 enables Connect, emptying one box disables it again
    const boxes = $$('.otp-box') as HTMLInputElement[];
    expect(boxes.map((b) => b.tabIndex)).toEqual([1, 2, 3, 4, 5]);
    const connect = () => $('[data-test="otp-connect"]') as HTMLButtonElement;
    boxes[0].focus();
    for (const d of '37519') keydown(document.activeElement as HTMLElement, d, `Digit${d}`);
    await flushPromises();
    expect(boxes.map((b) => b.value).join('')).toBe('37519');
    expect(connect().disabled).toBe(false);
    boxes[2].focus();
    keydown(boxes[2], 'Backspace');
    await flushPromises();
    expect(connect().disabled).toBe(true);
    expect(keydown(boxes[2], 'x', 'KeyX').defaultPrevented).toBe(true);
    keydown(boxes[2], '5', 'Numpad5');
    await flushPromises();
    expect(connect().disabled).toBe(false);

    const listingsBefore = commandLines(fake).filter((l) => l === 'devices -l').length;
    connect().click();
    await settle(50);
    expect(commandLines(fake)).toContain('connect 192.168.1.7:37519');
    expect(commandLines(fake).filter((l) => l === 'devices -l')).toHaveLength(listingsBefore + 1);
    expect($('[data-test="otp-dialog"]')).toBeNull();
  });

  it('a failed pairing says so and closes the dialog without a port dialog', async () => {
    const fake = phone({ fail: (args) => args[0] === 'pair' });
    await openPairing(fake);
    fake.emitEvent('mdns_device_found', JSON.stringify(found));
    await settle(50);
    expect(errorToast).toHaveBeenCalledWith('Pairing Failed!', 2500);
    expect($('[data-test="link-device-dialog"]')).toBeNull();
    expect($('[data-test="otp-dialog"]')).toBeNull();
    expect(fake.callsOf('emit', 'stop_mdns_service')).toHaveLength(0);
  });

  it('closing before any device answered stops the discovery once', async () => {
    const fake = phone();
    await openPairing(fake);
    $('[data-test="link-close"]')!.click();
    await settle(50);
    expect($('[data-test="link-device-dialog"]')).toBeNull();
    expect(fake.callsOf('emit', 'stop_mdns_service')).toEqual([{ kind: 'emit', name: 'stop_mdns_service', args: undefined }]);
    expect(fake.listenerCount('mdns_device_found')).toBe(0);
    fake.emitEvent('mdns_device_found', found);
    await settle();
    expect(commandLines(fake).some((l) => l.startsWith('pair'))).toBe(false);
  });

  it('shows where the port is while the pointer is on the help icon', async () => {
    const fake = phone();
    await openPairing(fake);
    fake.emitEvent('mdns_device_found', found);
    await settle(50);
    const help = $('[data-test="otp-help"]')!;
    help.dispatchEvent(new MouseEvent('mouseenter'));
    await flushPromises();
    expect($('[data-test="otp-picture"]')!.getAttribute('src')).toBe('/connect.png');
    help.dispatchEvent(new MouseEvent('mouseleave'));
    await flushPromises();
    expect($('[data-test="otp-picture"]')).toBeNull();
  });
});

describe('Android set-up wizard', () => {
  async function wizard(fake: FakeShell) {
    online();
    const { router } = await mountWithApp(App, { path: '/android-setup' });
    await settle(520);
    return { router, fake };
  }
  const screens = () => sentEventNames().filter(([n]) => n === 'screen_view').map(([, p]) => p.screen_name);

  it('walks from device to app to the Android report, with the debug app set and the reader started', async () => {
    const { router, fake } = await wizard(phone());
    expect($('.page-title')!.textContent).toBe(' Android Debugging Session ');
    expect($('[data-test="next"]')).toBeNull();
    $('[data-test="select-device"]')!.click();
    await settle();
    $('[data-test="next"]')!.click();
    await settle();
    expect($('[data-test="android-step-2"]')).not.toBeNull();
    expect($('[data-test="start-debugging"]')).toBeNull();
    expect($('[data-test="apps-hint"]')!.textContent!.trim()).toBe('Before proceeding, please select an app from the list above...');
    $('[data-package="com.example.shop"] a')!.click();
    await settle();
    expect($('.adb-footer')!.textContent).toContain('Current App: com.example.shop');
    expect($('.adb-footer')!.textContent).toContain('Device: emulator-5554');
    $('[data-test="start-debugging"]')!.click();
    await vi.waitFor(() => expect($('.report-page')).not.toBeNull());
    expect(router.currentRoute.value.fullPath).toBe('/report/android');
    expect(commandLines(fake)).toContain('-t 3 shell setprop debug.firebase.analytics.app com.example.shop');
    expect(fake.callsOf('spawn').map((c) => (c.args as string[]).join(' '))).toEqual(['-t 3 logcat -s GAv4 FA FA-SVC GoogleTagManager']);
    expect(screens()).toEqual(['android/setup/step-1', 'android/setup/step-2', 'report/firebase']);
  });

  it('opens the report even when the debug app cannot be set, without a reader', async () => {
    const { router, fake } = await wizard(phone({ fail: (args) => args.includes('debug.firebase.analytics.app') }));
    const store = useMainStore();
    store.adb.device = { ...DEVICE };
    store.adb.package = { name: 'com.example.shop' };
    await settle();
    $('[data-test="next"]')!.click();
    await settle();
    $('[data-test="start-debugging"]')!.click();
    await vi.waitFor(() => expect($('.report-page')).not.toBeNull());
    expect(router.currentRoute.value.fullPath).toBe('/report/android');
    expect(fake.callsOf('spawn')).toHaveLength(0);
  });

  it('keeps the user on step 1 without a device; Back returns to it', async () => {
    await wizard(phone());
    $('[data-test="to-step-2"]')!.click();
    await settle();
    expect(errorToast).toHaveBeenCalledWith('Please select a device first...', 500, { position: 'top-center', hideProgressBar: true });
    expect($('[data-test="android-step-1"]')).not.toBeNull();
    useMainStore().adb.device = { ...DEVICE };
    $('[data-test="to-step-2"]')!.click();
    await settle();
    $('[data-test="back"]')!.click();
    await settle();
    expect($('[data-test="android-step-1"]')).not.toBeNull();
    expect(screens()).toEqual(['android/setup/step-1', 'android/setup/step-2', 'android/setup/step-1']);
  });

  it('offers the Android how-to video from the content host', async () => {
    await wizard(phone());
    $('[data-test="how-to-video"]')!.click();
    await settle();
    const url = `${settings.content_host}/app/videos/android-setup-new.mp4`;
    expect($('[data-test="video-player"] source')!.getAttribute('src')).toBe(url);
    expect(sentEventNames().find(([n]) => n === 'view_modal')).toEqual([
      'view_modal',
      { page_location: pageLocation('/home'), modal_name: 'video_player', video_url: url },
    ]);
  });
});

describe('legacy Android view', () => {
  it('marks the platform, lists once on its own and moves on to the apps when a device is chosen', async () => {
    online();
    const fake = phone();
    await mountWithApp(App, { path: '/android' });
    await settle(520);
    expect(useMainStore().data.current_platform).toBe('android');
    expect(commandLines(fake).filter((l) => l === 'devices -l')).toHaveLength(2);
    $('[data-test="select-device"]')!.click();
    await settle();
    expect($('[data-test="apps"]')).not.toBeNull();
    expect($('[data-test="devices"]')).toBeNull();
  });
});
