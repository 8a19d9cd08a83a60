import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '@/App.vue';
import Home from '@/pages/Home.vue';
import DeviceSelector from '@/components/DeviceSelector.vue';
import { useMainStore } from '@/stores/main';
import settings from '@settings';
import { flushPromises, makeHit, mountWithApp, useFakeShell } from '../helpers';
import { $, $$, online, settle } from './host';
import { DEVICE } from './fixtures';

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const UTM = '?utm_medium=for_apps&utm_source=orvalis&utm_campaign=news_feed';

function feedAnswer(answer: unknown, status = 200) {
  const fetch = vi.fn(async (..._args: unknown[]) => new Response(JSON.stringify(answer), { status, headers: { 'content-type': 'application/json' } }));
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

describe('Home', () => {
  it('ends the iOS subscription and the device-log reader, resets the Android state and reports the visit', async () => {
    const fake = useFakeShell();
    const store = useMainStore();
    const unlisten = vi.fn(async () => {});
    store.proxy.ps = unlisten;
    const child = await fake.sidecar.spawn('binaries/sidecar/adb', ['logcat'], {});
    store.adb = { enabled: true, ps: child, device: { ...DEVICE }, package: { name: 'com.example.shop' }, stayOn: true };
    const track = vi.spyOn(store.ga4track, 'trackEvent');
    await mountWithApp(Home);
    await settle();
    expect(unlisten).toHaveBeenCalledOnce();
    expect(store.proxy.ps).toBeNull();
    expect(fake.children[0].killed).toBe(true);
    expect(store.adb).toEqual({ device: null, enabled: false, ps: null });
    expect(track).toHaveBeenCalledWith('screen_view', {
      page_location: `https://${settings.app_identifier}/home`,
      screen_name: 'home',
      screen_class: 'home',
    });
  });

  it('coming home from the iOS report stops storing proxy hits', async () => {
    online();
    const fake = useFakeShell();
    const { router } = await mountWithApp(App, { path: '/report/ios' });
    await settle();
    const hit = (n: number) =>
      fake.emitEvent('proxy-event', { event_id: 'hit', data: JSON.stringify(makeHit(`https://www.google-analytics.com/collect?v=1&tid=UA-1-${n}`, '', 'GET')) });
    hit(1);
    await router.push('/');
    await settle();
    hit(2);
    expect(useMainStore().data.hits).toHaveLength(1);
    expect(fake.listenerCount('proxy-event')).toBe(0);
  });

  it.each([
    ['a query', 'https://news.example.com/p?id=7', `https://news.example.com/p?id=7&${UTM.slice(1)}`],
    ['a query and a fragment', 'https://news.example.com/p?id=7#top', `https://news.example.com/p?id=7&${UTM.slice(1)}#top`],
    ['a fragment', 'https://news.example.com/p#top', `https://news.example.com/p${UTM}#top`],
    ['an empty query', 'https://news.example.com/p?', `https://news.example.com/p${UTM}`],
  ])('adds the campaign parameters to a news link with %s', async (_name, link, opened) => {
    feedAnswer({ feed: [{ title: 'Post', url: link }], announcements: [] });
    const fake = useFakeShell();
    await mountWithApp(Home);
    await settle();
    const [a] = $$('.news-item a') as HTMLAnchorElement[];
    expect(a.getAttribute('href')).toBe(opened);
    a.click();
    await flushPromises();
    expect(fake.callsOf('openUrl').map((c) => c.name)).toEqual([opened]);
  });

  it('shows the first announcement as plain text and the news as links to the system browser', async () => {
    const fetch = feedAnswer({
      feed: [
        { title: 'Release <b>1.2.4</b>', url: 'https://news.example.com/posts/124' },
        { title: 'Not a web page', url: 'javascript:alert(1)' },
      ],
      announcements: [{ html: 'Maintenance <img src=x onerror=alert(1)> tonight' }, { html: 'second' }],
    });
    const fake = useFakeShell();
    const { wrapper } = await mountWithApp(Home);
    await settle();
    const [url, init] = fetch.mock.calls[0] as [string, RequestInit];
    expect(String(url)).toBe(`${settings.api_endpoint}/api/feed`);
    expect(new Headers(init?.headers).has('Wemko-Auth')).toBe(false);
    expect($('[data-test="announcement"]')!.textContent).toBe('Maintenance <img src=x onerror=alert(1)> tonight');
    expect($$('.home-page img[src="x"]')).toHaveLength(0);
    expect(wrapper.text()).not.toContain('second');

    const links = $$('.news-item a') as HTMLAnchorElement[];
    expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([['Release <b>1.2.4</b>', `https://news.example.com/posts/124${UTM}`]]);
    expect($$('.news-item')[1].textContent!.trim()).toBe('Not a web page');
    const track = vi.spyOn(useMainStore().ga4track, 'trackEvent');
    links[0].click();
    $$('.news-item')[1].click();
    await flushPromises();
    expect(fake.callsOf('openUrl').map((c) => c.name)).toEqual([`https://news.example.com/posts/124${UTM}`]);
    expect(track.mock.calls).toEqual([
      ['outgoing_link', { link_url: 'https://news.example.com/posts/124' }],
      ['outgoing_link', { link_url: 'javascript:alert(1)' }],
    ]);
  });

  it("links the sponsor block's dialog to the accounts the build sets", async () => {
    online();
    useFakeShell();
    feedAnswer({ feed: [], announcements: [] });
    await mountWithApp(App, { path: '/' });
    await settle();
    ($('[data-test="to-sponsor"]') as HTMLButtonElement).click();
    await settle();
    const links = $$('.donate-links a') as HTMLAnchorElement[];
    expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([
      ['Sponsor on Open Collective', settings.sponsor_open_collective],
      ['Sponsor on Liberapay', settings.sponsor_liberapay],
    ]);
  });

  it.each([
    ['a failed request', () => vi.stubGlobal('fetch', async () => Promise.reject(new TypeError('offline')))],
    ['an error status', () => feedAnswer({ feed: [{ title: 'x', url: 'https://x.example' }] }, 500)],
    ['an answer without its lists', () => feedAnswer({ status: 'ok' })],
  ])('%s leaves the news on its spinner and the strip empty', async (_name, answer) => {
    answer();
    await mountWithApp(Home);
    await settle();
    expect($('.news .spinner')).not.toBeNull();
    expect($('[data-test="announcement-empty"]')).not.toBeNull();
    expect($('[data-test="announcement"]')).toBeNull();
  });

  it('offers Android and iOS', async () => {
    const { router } = await mountWithApp(Home);
    expect($('.selector-question')!.textContent).toBe('What do you want to debug today');
    $('[data-test="tile-ios"]')!.click();
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/ios-setup'));
  });
});

describe('Android tile', () => {
  it('starts the bridge server once, after more than 100 frames of hovering in all', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => frames.splice(0));
    const run = (n: number) => {
      for (let i = 0; i < n && frames.length; i++) frames.shift()!(0);
    };
    const fake = useFakeShell();
    await mountWithApp(DeviceSelector);
    const tile = $('[data-test="tile-android"]')!;
    const starts = () => fake.callsOf('execute').filter((c) => (c.args as string[])[0] === 'start-server').length;

    tile.dispatchEvent(new MouseEvent('mouseenter'));
    run(60);
    tile.dispatchEvent(new MouseEvent('mouseleave'));
    run(100);
    expect(starts()).toBe(0);
    tile.dispatchEvent(new MouseEvent('mouseenter'));
    run(40);
    expect(starts()).toBe(0);
    run(1);
    expect(starts()).toBe(1);
    run(200);
    tile.dispatchEvent(new MouseEvent('mouseleave'));
    tile.dispatchEvent(new MouseEvent('mouseenter'));
    run(200);
    expect(starts()).toBe(1);
    expect(tile.getAttribute('href')).toBe('/android-setup');
  });
});
