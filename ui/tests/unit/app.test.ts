import { describe, expect, it, vi } from 'vitest';
import App from '@/App.vue';
import { routes } from '@/router';
import { useMainStore } from '@/stores/main';
import { isDark } from '@/services/colorMode';
import { SIDECAR_ADB } from '@/settings';
import { flushPromises, mountWithApp, useFakeShell } from './helpers';

function online() {
  localStorage.setItem('system_info', JSON.stringify({ is_online: true, offline_reload_option: true }));
}

async function mountApp(path: string) {
  const { wrapper, router } = await mountWithApp(App, { path });
  await flushPromises();
  const footer = () =>
    wrapper.find('.adb-footer').exists() ? 'adb' : wrapper.find('.proxy-footer').exists() ? 'proxy' : wrapper.find('.footer-main').exists() ? 'main' : 'none';
  return { wrapper, router, footer };
}

describe('App layout', () => {
  it('lists the routes in order', () => {
    expect(routes.map((r) => [r.path, r.name])).toEqual([
      ['/', 'Home'],
      ['/intercept', 'HomeWithIntercept'],
      ['/ios', 'ios-main'],
      ['/ios-setup', 'ios-setup'],
      ['/android-setup', 'android-setup'],
      ['/android', 'android-main'],
      ['/splash', 'SplashScreen'],
      ['/report/:platform', 'report'],
      ['/about', 'About'],
      ['/settings', 'Settings'],
      ['/help/android', 'HelpAndroid'],
      ['/help/ios', 'iOSHelp'],
      ['/:pathMatch(.*)*', 'NotFound'],
    ]);
  });

  it.each([
    ['/', 'main'],
    ['/about', 'main'],
    ['/settings', 'main'],
    ['/help/ios', 'main'],
    ['/ios', 'proxy'],
    ['/ios-setup', 'proxy'],
    ['/report/ios', 'proxy'],
    ['/android', 'adb'],
    ['/android-setup', 'adb'],
    ['/report/android', 'adb'],
    ['/report/windows', 'main'],
    ['/splash', 'none'],
    ['/no/such/page', 'main'],
  ])('%s has the %s footer', async (path, expected) => {
    online();
    useFakeShell({ replies: { get_machine_id: { pending: true } } });
    const { footer, wrapper } = await mountApp(path);
    expect(footer()).toBe(expected);
    expect(wrapper.find('.title-bar').exists()).toBe(path !== '/splash');
  });

  it('shows "Error 404" for a path outside the table', async () => {
    online();
    const { wrapper } = await mountApp('/reports/ios/extra');
    expect(wrapper.find('.not-found').text()).toBe('Error 404');
  });

  it('keeps the same footer instance within a group of routes', async () => {
    online();
    const fake = useFakeShell();
    const { router, wrapper } = await mountApp('/ios-setup');
    const before = wrapper.findComponent({ name: 'ProxyFooter' }).vm.$.uid;
    await router.push('/report/ios');
    await flushPromises();
    expect(wrapper.findComponent({ name: 'ProxyFooter' }).vm.$.uid).toBe(before);
    expect(fake.listenerCount('proxy-event')).toBe(1);
  });

  it.each(routes.map((r) => r.path).filter((p) => p !== '/splash'))('offline gate on %s', async (path) => {
    localStorage.setItem('system_info', JSON.stringify({ is_online: false, offline_reason: '<i>closed</i>', offline_reload_option: false }));
    const { wrapper } = await mountApp(path.replace(':platform', 'ios').replace('/:pathMatch(.*)*', '/x'));
    expect(wrapper.find('.offline').exists()).toBe(true);
    expect(wrapper.get('[data-test="offline-reason"]').text()).toBe('<i>closed</i>');
    expect(wrapper.find('[data-test="offline-reason"] i').exists()).toBe(false);
    expect(wrapper.find('[data-test="try-again"]').exists()).toBe(false);
  });

  it('shows the splash even while offline, and the page once online', async () => {
    useFakeShell({ replies: { get_machine_id: { pending: true } } });
    const splash = await mountApp('/splash');
    expect(splash.wrapper.find('.splash').exists()).toBe(true);
    splash.wrapper.unmount();
    const about = await mountApp('/about');
    expect(about.wrapper.find('.offline').exists()).toBe(true);
    useMainStore().system_info.is_online = true;
    await flushPromises();
    expect(about.wrapper.find('.about-page').exists()).toBe(true);
  });
});

describe('App behaviour', () => {
  it('suppresses the context menu and toggles the colour mode with Ctrl+D', async () => {
    online();
    await mountApp('/about');
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    const start = isDark.value;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', ctrlKey: true }));
    await flushPromises();
    expect(isDark.value).toBe(!start);
    expect(document.documentElement.classList.contains('dark')).toBe(!start);
    // happy-dom prefers light: dark is stored as such, back to light is "auto"
    expect(localStorage.getItem('orvalis-color-mode')).toBe(start ? 'auto' : 'dark');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'D', ctrlKey: true }));
    await flushPromises();
    expect(isDark.value).toBe(start);
    expect(localStorage.getItem('orvalis-color-mode')).toBe(start ? 'dark' : 'auto');
  });

  it('title bar: highlights the current page and works the window through the shell', async () => {
    online();
    const fake = useFakeShell();
    const { wrapper } = await mountApp('/settings');
    expect(wrapper.findAll('.title-link-active').map((a) => a.text())).toEqual(['Settings']);
    for (const title of ['Minimise', 'Maximise', 'Close']) await wrapper.get(`.window-button[title="${title}"]`).trigger('click');
    await flushPromises();
    await wrapper.get('.title-spacer').trigger('mousedown', { button: 0 });
    await wrapper.get('.title-link').trigger('mousedown', { button: 0 });
    expect(fake.callsOf('window').map((c) => c.name)).toEqual(['minimize', 'toggleMaximize', 'close', 'startDragging']);
  });

  it('opens new-window http, https, mailto and tel links in the system handler and nothing else', async () => {
    online();
    const fake = useFakeShell();
    await mountApp('/about');
    const clickLink = (href: string, target?: string) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = 'link';
      document.body.append(a);
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      a.dispatchEvent(click);
      a.remove();
      return click.defaultPrevented;
    };
    expect(clickLink('https://news.example.com/post?a=1', '_blank')).toBe(true);
    expect(clickLink('http://plain.example.com/', '_blank')).toBe(true);
    expect(clickLink('mailto:team@example.org', '_blank')).toBe(true);
    expect(clickLink('tel:+4930123456', '_blank')).toBe(true);
    expect(clickLink('ftp://files.example.com/', '_blank')).toBe(true);
    expect(clickLink('https://same.example.com/')).toBe(false);
    expect(clickLink('/settings')).toBe(false);
    expect(fake.callsOf('openUrl').map((c) => c.name)).toEqual([
      'https://news.example.com/post?a=1',
      'http://plain.example.com/',
      'mailto:team@example.org',
      'tel:+4930123456',
    ]);
  });

  it('dispatches the statistics when the window loses the focus', async () => {
    online();
    const fake = useFakeShell();
    await mountApp('/about');
    const store = useMainStore();
    const trackEvent = vi.spyOn(store.ga4track, 'trackEvent');
    store.addHitCount('ga3', 2, 2);
    fake.setFocus(true);
    expect(trackEvent).not.toHaveBeenCalled();
    fake.setFocus(false);
    expect(trackEvent).toHaveBeenCalledWith('stats_metrics', { vendor_id: 'ga3', vendor_hits_count: 2, vendor_events_count: 2 });
    expect(store.data.stats.ga3).toEqual({ hits: 0, events: 0 });
  });

  it('on unload of the main window (the program quitting) ends stay-on, then kills the bridge server', async () => {
    online();
    const fake = useFakeShell();
    await mountApp('/about');
    useMainStore().adb.device = { id: 'emulator-5554', state: 'device', transport_id: '3' };
    window.dispatchEvent(new Event('pagehide'));
    await flushPromises();
    expect(fake.callsOf('execute').map((c) => [c.name, c.args])).toEqual([
      [SIDECAR_ADB, ['-t', '3', 'shell', 'svc', 'power', 'stayon', 'false']],
      [SIDECAR_ADB, ['kill-server']],
    ]);
  });

  it.each([false, true])("the main window's close button closes it once the clean-up has reached adb, or after the bound (adb hangs: %s)", async (hang) => {
    online();
    vi.useFakeTimers();
    const fake = useFakeShell();
    if (hang) fake.onSidecar(() => new Promise(() => {}));
    const { wrapper } = await mountApp('/about');
    useMainStore().adb.device = { id: 'emulator-5554', state: 'device', transport_id: '3' };
    await wrapper.find('.window-close').trigger('click');
    await flushPromises();
    const order = () =>
      fake.calls.filter((c) => c.kind === 'execute' || c.kind === 'window').map((c) => (c.kind === 'window' ? c.name : (c.args as string[]).join(' ')));
    if (hang) {
      expect(order()).toEqual(['-t 3 shell svc power stayon false']);
      await vi.advanceTimersByTimeAsync(3000);
      expect(order()).toEqual(['-t 3 shell svc power stayon false', 'close']);
    } else {
      expect(order()).toEqual(['-t 3 shell svc power stayon false', 'kill-server', 'close']);
    }
    // The page's unload after the close runs nothing twice.
    window.dispatchEvent(new Event('pagehide'));
    await flushPromises();
    expect(fake.callsOf('execute').length).toBe(hang ? 1 : 2);
    vi.useRealTimers();
  });

  it('the splash closing at start-up leaves adb alone', async () => {
    const fake = useFakeShell({ label: 'splashscreen', replies: { get_machine_id: { value: 'M' }, get_default_interface: { value: '{}' } } });
    await mountApp('/splash');
    useMainStore().adb.device = { id: 'emulator-5554', state: 'device', transport_id: '3' };
    window.dispatchEvent(new Event('pagehide'));
    await flushPromises();
    expect(fake.callsOf('execute')).toEqual([]);
  });
});
