import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '@/App.vue';
import { useMainStore } from '@/stores/main';
import { infoToast } from '@/services/toast';
import { NO_PORT_NOTICE } from '@/intake/intake';
import { pageLocation } from '@/telemetry';
import { SAFE_MODE_TOKEN } from '@/settings';
import settings from '@settings';
import { mountWithApp, useFakeShell } from '../helpers';
import { $, $$, online, sentEventNames, settle } from './host';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

afterEach(() => {
  vi.clearAllMocks();
});

const IFACE = { default_interface: { ipv4: '192.168.1.20', ipv6: 'fe80::20' } };

async function iosSetup({ network = IFACE as unknown, proxy = null as unknown, startProxy = { pending: true } as Record<string, unknown> } = {}) {
  online({ network, mid: 'MID-1' });
  if (proxy) sessionStorage.setItem('proxy', JSON.stringify(proxy));
  const fetch = vi.fn(async (..._args: unknown[]) => new Response(null));
  vi.stubGlobal('fetch', fetch);
  const fake = useFakeShell({ replies: { start_proxy: startProxy } });
  const { router } = await mountWithApp(App, { path: '/ios-setup' });
  await settle();
  return { fake, fetch, router, store: useMainStore() };
}

const controlRequests = (fetch: ReturnType<typeof vi.fn>) =>
  fetch.mock.calls.map(([url]) => String(url)).filter((u) => u.includes('/dta/'));
const screens = () => sentEventNames().filter(([n]) => n === 'screen_view').map(([, p]) => [p.page_location, p.screen_name]);

describe('iOS set-up', () => {
  it('starts the proxy, shows server and port once "started" arrives, and sends the safe-mode setting there', async () => {
    const { fake, fetch, store } = await iosSetup();
    expect(fake.callsOf('invoke', 'start_proxy')).toHaveLength(1);
    expect(store.proxy.ip_address).toBe('192.168.1.20');
    expect($('[data-test="proxy-server"]')!.textContent).toBe('192.168.1.20');
    expect($('[data-test="port-waiting"]')).not.toBeNull();

    fake.emitEvent('proxy-event', { event_id: 'started', data: JSON.stringify({ port: '7778' }) });
    await settle();
    expect($('[data-test="proxy-port"]')!.textContent!.trim()).toBe('7778');
    expect(controlRequests(fetch)).toEqual([`http://127.0.0.1:7778/dta/${SAFE_MODE_TOKEN}/safe-mode/off`]);
    expect(screens()).toEqual([[pageLocation('/ios-setup/step-1'), 'ios/setup/step-1']]);
  });

  it('with the proxy already running only brings its safe mode in line, and never starts it twice', async () => {
    localStorage.setItem('settings', JSON.stringify({ safe_mode: true }));
    const { fake, fetch, router } = await iosSetup({ proxy: { enabled: true, port: '7778', ip_address: null } });
    expect(fake.callsOf('invoke', 'start_proxy')).toHaveLength(0);
    expect(controlRequests(fetch)).toEqual([`http://127.0.0.1:7778/dta/${SAFE_MODE_TOKEN}/safe-mode/on`]);
    expect(fetch.mock.calls[0][1]).toEqual({ mode: 'cors', headers: { 'X-Orvalis-Control': 'fake-control-key' } });
    await router.push('/');
    await settle();
    await router.push('/ios-setup');
    await settle();
    expect(fake.callsOf('invoke', 'start_proxy')).toHaveLength(0);
    expect(controlRequests(fetch)).toHaveLength(2);
  });

  it.each([
    ['the command\'s reason', 'The proxy\'s CA in /home/u/.config/orvalis/ca cannot be used: key.pem is missing.',
      'The proxy\'s CA in /home/u/.config/orvalis/ca cannot be used: key.pem is missing.', 20000],
    ['the notice without one', '', NO_PORT_NOTICE, 5000],
  ])('says so when the proxy cannot start (%s), and shows the port as not available', async (_name, error, shown, ms) => {
    const { store } = await iosSetup({ startProxy: { error } });
    expect(infoToast).toHaveBeenCalledWith(shown, ms, { theme: 'colored' });
    expect(store.proxy.enabled).toBe(false);
    expect($('[data-test="port-waiting"]')).toBeNull();
    expect($('[data-test="port-unavailable"]')!.textContent).toBe('not available');
  });

  it.each(['{}', '{"port":""}', '{"port":null}'])('a "started" event with %s says the ports are not available and leaves the proxy disabled', async (data) => {
    const { fake, fetch, store } = await iosSetup();
    fake.emitEvent('proxy-event', { event_id: 'started', data });
    await settle();
    expect(infoToast).toHaveBeenCalledWith(NO_PORT_NOTICE, 5000, { theme: 'colored' });
    expect(store.proxy).toMatchObject({ enabled: false, port: null });
    expect($('[data-test="proxy-dot"]')!.getAttribute('data-state')).toBe('off');
    expect($('[data-test="port-waiting"]')).toBeNull();
    expect($('[data-test="port-unavailable"]')!.textContent).toBe('not available');
    expect(controlRequests(fetch)).toEqual([]);

    // a later start with a port is shown as usual
    fake.emitEvent('proxy-event', { event_id: 'started', data: '{"port":"7778"}' });
    await settle();
    expect($('[data-test="proxy-port"]')!.textContent!.trim()).toBe('7778');
    expect($('[data-test="proxy-dot"]')!.getAttribute('data-state')).toBe('on');
  });

  it.each([
    ['no default interface', { default_interface: null }],
    ['an empty one', { default_interface: {} }],
    ['no network record', null],
  ])('leaves the Server line empty with %s', async (_name, network) => {
    const { store } = await iosSetup({ network });
    expect(store.proxy.ip_address).toBeNull();
    expect($('[data-test="proxy-server"]')!.textContent).toBe('');
  });

  it('guides through both steps to the iOS report', async () => {
    const { router } = await iosSetup();
    expect($('.page-title')!.textContent).toBe('iOS Debugging Session');
    expect($$('.ios-phone-steps li').map((li) => li.textContent)).toEqual([
      'Go to Settings →',
      'Wi-Fi →',
      'Current { Wi-Fi } Network Name →',
      'Go to Settings →',
      'Configure Proxy →',
      'Set the values definied on the right →→',
    ]);
    $('[data-test="next"]')!.click();
    await settle();
    const ca = $('[data-test="ca-url"]') as HTMLInputElement;
    expect(ca.value).toBe(`http://${settings.ca_host}`);
    expect(ca.readOnly).toBe(true);
    expect($('[data-test="ios-step-2"]')!.textContent).toContain('Open the following Url in your device to start the Certificate installation proccess:');
    $('[data-test="back"]')!.click();
    await settle();
    expect($('[data-test="ios-step-1"]')).not.toBeNull();
    $('[data-test="next"]')!.click();
    await settle();
    $('[data-test="start-debugging"]')!.click();
    await vi.waitFor(() => expect($('.report-page')).not.toBeNull());
    expect(router.currentRoute.value.fullPath).toBe('/report/ios');
    expect(screens().map(([, s]) => s)).toEqual(['ios/setup/step-1', 'ios/setup/step-2', 'ios/setup/step-1', 'ios/setup/step-2', 'report/firebase']);
  });

  it('shows the how-to video only once it can play, and closes it', async () => {
    await iosSetup();
    $('[data-test="how-to-video"]')!.click();
    await settle();
    const player = $('[data-test="video-player"]')!;
    const url = `${settings.content_host}/app/videos/ios-setup-new.mp4`;
    expect(player.style.display).toBe('none');
    expect(player.querySelector('source')!.getAttribute('src')).toBe(url);
    expect(player.querySelector('source')!.getAttribute('type')).toBe('video/mp4');
    expect(player.querySelector('video')!.textContent!.trim()).toBe('Your browser does not support the video tag.');
    expect(sentEventNames().find(([n]) => n === 'view_modal')![1]).toEqual({ page_location: pageLocation('/home'), modal_name: 'video_player', video_url: url });
    player.querySelector('video')!.dispatchEvent(new Event('canplay'));
    await settle();
    expect(player.style.display).toBe('');
    $('[data-test="video-close"]')!.click();
    await settle();
    expect($('[data-test="video-player"]')).toBeNull();
  });
});
