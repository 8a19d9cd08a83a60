import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '@/App.vue';
import { createUsageTracker, noopTracker, type TrackerContext } from '@/telemetry';
import { useMainStore } from '@/stores/main';
import settings from '@settings';
import { mountWithApp, useFakeShell } from '../helpers';
import { online, settle } from './host';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const T0 = Date.UTC(2024, 0, 12, 16, 20, 0);

function context(over: Partial<TrackerContext> = {}): TrackerContext {
  let last = T0;
  return {
    mid: 'MID-1',
    version: '1.2.4',
    arch: 'x86_64',
    platform: 'darwin',
    os_type: 'Darwin',
    os_version: '23.1.0',
    engagementTime() {
      const now = Date.now();
      const elapsed = now - last;
      last = now;
      return elapsed;
    },
    ...over,
  };
}

const beacon = (i: number) => new URL(globalThis.__beacons[i]);
const params = (i: number) => Object.fromEntries(beacon(i).searchParams);

describe('usage tracker', () => {
  it('sends one beacon per event with the fixed, page, persistent and own parameters in protocol form', () => {
    vi.useFakeTimers({ now: T0 + 400, toFake: ['Date'] });
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const tracker = createUsageTracker(context());
    tracker.trackEvent('screen_view', { page_location: `https://${settings.app_identifier}/home`, screen_name: 'home', screen_class: 'home' });

    expect(globalThis.__beacons).toHaveLength(1);
    expect(`${beacon(0).origin}${beacon(0).pathname}`).toBe(`https://${settings.measurement_host}/g/collect`);
    const sid = String(Math.round((T0 + 400) / 1000));
    expect([...beacon(0).searchParams.keys()]).toEqual([
      'v', 'tid', 'cid', 'uid', 'sid', 'sct', '_s', '_dbg', 'npa', 'seg', 'dl', 'dr', 'dt', 'ul', 'sr', 'en',
      'ep.app_id', 'ep.app_version', 'ep.arch', 'ep.platform', 'ep.os_type', 'ep.os_version', '_et', 'ep.screen_name', 'ep.screen_class',
    ]);
    expect(params(0)).toMatchObject({
      v: '2',
      tid: settings.measurement_id,
      cid: `1073741823.${sid}`,
      uid: 'MID-1',
      sid,
      sct: '1',
      _s: '1',
      _dbg: '1',
      npa: '1',
      seg: '1',
      dl: `https://${settings.app_identifier}/home`,
      en: 'screen_view',
      'ep.app_id': settings.app_identifier,
      'ep.app_version': '1.2.4',
      'ep.arch': 'x86_64',
      'ep.platform': 'darwin',
      'ep.os_type': 'Darwin',
      'ep.os_version': '23.1.0',
      _et: '400',
      'ep.screen_name': 'home',
      'ep.screen_class': 'home',
    });
    // the query is written with URI-component escapes, not form encoding
    tracker.trackEvent('outgoing_link', { link_url: 'https://a.example/x?b=1&c=d e' });
    expect(globalThis.__beacons[1]).toContain('&ep.link_url=https%3A%2F%2Fa.example%2Fx%3Fb%3D1%26c%3Dd%20e');
  });

  it('counts hits, keeps the session engaged and sends numbers under "epn."', () => {
    const tracker = createUsageTracker(context());
    tracker.trackEvent('screen_view', {});
    tracker.trackEvent('stats_metrics', { vendor_id: 'firebase', vendor_hits_count: 3, vendor_events_count: 7 });
    tracker.trackEvent('copy_to_clipboard');
    expect([0, 1, 2].map((i) => [params(i)._s, params(i).seg])).toEqual([['1', '1'], ['2', '1'], ['3', '1']]);
    expect(params(1)).toMatchObject({ 'ep.vendor_id': 'firebase', 'epn.vendor_hits_count': '3', 'epn.vendor_events_count': '7' });
    expect(new Set([0, 1, 2].map((i) => params(i).cid + params(i).sid)).size).toBe(1);
  });

  it('cuts names to 40 and values to 100 characters; an own parameter wins over a persistent one', () => {
    const tracker = createUsageTracker(context());
    tracker.trackEvent('view_modal', { ['n'.repeat(45)]: 'v'.repeat(150), app_version: '9.9.9', video_url: `https://c.example/${'x'.repeat(200)}` });
    const p = params(0);
    expect(p[`ep.${'n'.repeat(40)}`]).toBe('v'.repeat(100));
    expect(p['ep.video_url']).toHaveLength(100);
    expect(p['ep.app_version']).toBe('9.9.9');
  });

  it('before the first start has stored the system facts: no user id and no system parameters', () => {
    const tracker = createUsageTracker(context({ mid: null, arch: null, platform: null, os_type: null, os_version: null }));
    tracker.trackEvent('screen_view', { screen_name: 'home' });
    const keys = [...beacon(0).searchParams.keys()];
    expect(keys).not.toContain('uid');
    expect(keys.filter((k) => /^ep\.(arch|platform|os_type|os_version)$/.test(k))).toEqual([]);
    expect(keys).toContain('ep.app_id');
  });

  it('a beacon that cannot go out is lost quietly', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    Object.defineProperty(navigator, 'sendBeacon', {
      configurable: true,
      value: () => {
        throw new TypeError('blocked');
      },
    });
    const tracker = createUsageTracker(context());
    expect(() => tracker.trackEvent('screen_view', {})).not.toThrow();
  });
});

describe('usage tracker in the window', () => {
  it('carries the time since the previous usage event, counted from the store at first', async () => {
    vi.useFakeTimers({ now: T0, toFake: ['Date'] });
    online({ mid: 'MID-W', arch: 'arm64', platform: 'darwin', os_type: 'Darwin', os_version: '23.1.0' });
    useFakeShell();
    const store = useMainStore();
    vi.setSystemTime(T0 + 250);
    await mountWithApp(App, { path: '/about' });
    await settle();
    vi.setSystemTime(T0 + 1750);
    store.ga4track.trackEvent('copy_to_clipboard');
    const sent = globalThis.__beacons.map((u) => Object.fromEntries(new URL(u).searchParams));
    expect(sent.map((p) => [p.en, p._et, p._s, p.uid, p['ep.arch']])).toEqual([
      ['screen_view', '250', '1', 'MID-W', 'arm64'],
      ['copy_to_clipboard', '1500', '2', 'MID-W', 'arm64'],
    ]);
    expect(store.data.last_event_time).toBe(T0 + 1750);
  });

  it('without a measurement id sends nothing; About says what is sent when it is set', async () => {
    expect(createUsageTracker(context(), '')).toBe(noopTracker);
    online();
    useFakeShell();
    const { wrapper } = await mountWithApp(App, { path: '/about' });
    await settle();
    const answer = wrapper.get('.faq').text();
    expect(answer).toContain(`Yes, this build does. Each window sends usage events to ${settings.measurement_host}`);
    expect(answer).toContain('counts only, never their contents');
    expect(globalThis.__beacons).toHaveLength(1);
  });
});
