import { describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { useMainStore, freshStats, initialSystemInfo } from '@/stores/main';
import type { UsageTracker } from '@/telemetry';

function recordingTracker() {
  const events: Array<{ name: string; params?: Record<string, unknown> }> = [];
  const tracker: UsageTracker = { trackEvent: (name, params) => void events.push({ name, params }) };
  return { tracker, events };
}

describe('store web-storage binding', () => {
  it('replaces the initial value with the stored one whole, without merging', () => {
    localStorage.setItem('settings', JSON.stringify({ other: 1 }));
    localStorage.setItem('system_info', JSON.stringify({ mid: 'M-1', is_online: true }));
    const store = useMainStore();
    expect(store.settings).toEqual({ other: 1 });
    expect(store.settings.safe_mode).toBeUndefined();
    expect(store.system_info).toEqual({ mid: 'M-1', is_online: true });
  });

  it('writes the initial value to an absent key and every deep change back', async () => {
    const store = useMainStore();
    expect(JSON.parse(localStorage.getItem('settings')!)).toEqual({ safe_mode: false });
    expect(JSON.parse(localStorage.getItem('system_info')!)).toMatchObject({ is_online: false, offline_reload_option: true, mid: null });
    store.system_info.network = { default_interface: null };
    await nextTick();
    store.system_info.network!.default_interface = { ipv4: '10.0.0.2' } as never;
    await nextTick();
    expect(JSON.parse(localStorage.getItem('system_info')!).network.default_interface.ipv4).toBe('10.0.0.2');
  });

  it('keeps proxy in session storage without the unsubscribe function', async () => {
    const store = useMainStore();
    store.proxy.ps = () => {};
    store.proxy.port = '7778';
    await nextTick();
    expect(JSON.parse(sessionStorage.getItem('proxy')!)).toEqual({ enabled: false, port: '7778', ip_address: null, safe_mode: null });
    expect(localStorage.getItem('proxy')).toBeNull();
  });

  it("takes over another window's change of the same local-storage key at once", async () => {
    const store = useMainStore();
    const value = { mid: 'from-splash', is_online: true, offline_reload_option: true };
    localStorage.setItem('system_info', JSON.stringify(value));
    window.dispatchEvent(new StorageEvent('storage', { key: 'system_info', newValue: JSON.stringify(value), storageArea: localStorage }));
    await nextTick();
    expect(store.system_info.mid).toBe('from-splash');
    expect(store.system_info.is_online).toBe(true);
  });

  it('ignores a late event whose value is older than what the storage now holds', async () => {
    const store = useMainStore();
    const gathered = { ...initialSystemInfo(), mid: 'from-splash', is_online: true };
    store.system_info = gathered;
    await nextTick();
    // Another window's write of the defaults, delivered after this window wrote what it gathered.
    const stale = JSON.stringify(initialSystemInfo());
    window.dispatchEvent(new StorageEvent('storage', { key: 'system_info', newValue: stale, storageArea: localStorage }));
    await nextTick();
    expect(store.system_info.mid).toBe('from-splash');
    expect(JSON.parse(localStorage.getItem('system_info')!).mid).toBe('from-splash');
  });

  it('reports storage errors on the console and keeps the value in memory', async () => {
    const store = useMainStore();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota exceeded');
    });
    try {
      store.settings.safe_mode = true;
      await nextTick();
      expect(error).toHaveBeenCalledWith('ERROR', expect.objectContaining({ message: 'quota exceeded' }));
      expect(store.settings.safe_mode).toBe(true);
    } finally {
      setItem.mockRestore();
      error.mockRestore();
    }
  });
});

describe('store hit statistics', () => {
  it('adds counts to a known vendor and ignores any other id', () => {
    const store = useMainStore();
    store.addHitCount('firebase', 1, 7);
    store.addHitCount('firebase', 1, 2);
    store.addHitCount('piwikpro', 5, 5);
    store.addHitCount('__proto__', 5, 5);
    const expected = freshStats();
    expected.firebase = { hits: 2, events: 9 };
    expect(store.data.stats).toEqual(expected);
  });

  it('sends one stats_metrics per vendor with hits, in vendor order, and starts afresh', () => {
    const store = useMainStore();
    const { tracker, events } = recordingTracker();
    store.ga4track = tracker;
    store.addHitCount('adobeanalytics', 2, 2);
    store.addHitCount('firebase', 3, 7);
    store.dispatchStatsEvents();
    expect(events).toEqual([
      { name: 'stats_metrics', params: { vendor_id: 'firebase', vendor_hits_count: 3, vendor_events_count: 7 } },
      { name: 'stats_metrics', params: { vendor_id: 'adobeanalytics', vendor_hits_count: 2, vendor_events_count: 2 } },
    ]);
    expect(store.data.stats).toEqual(freshStats());
  });

  it('sends nothing with all counters at 0 but still replaces the record', () => {
    const store = useMainStore();
    const { tracker, events } = recordingTracker();
    store.ga4track = tracker;
    const before = store.data.stats;
    store.dispatchStatsEvents();
    expect(events).toEqual([]);
    expect(store.data.stats).not.toBe(before);
    expect(store.data.stats).toEqual(freshStats());
  });
});

describe('store hit intake', () => {
  it('stores each hit as sent while hits with the same headers share them', () => {
    const store = useMainStore();
    const headers = [
      ['Host', 'a.test'],
      ['User-Agent', 'App/1.0'],
    ];
    const sent = [0, 1, 2].map((n) =>
      JSON.stringify({
        request: { body: `b${n}`, body_length: 2, content_type: 'text/plain', headers: n === 2 ? [...headers, ['Content-Length', '2']] : headers, method: 'POST', url: 'https://a.test/c' },
        requestId: n,
        response: { headers: [], status: 200 },
        timeStamp: 1718000000000 + n,
        vendorId: 'ga3',
      }),
    );
    for (const text of sent) store.addHit(JSON.parse(text));
    const [a, b, c] = store.data.hits;
    expect(store.data.hits.map((hit) => JSON.stringify(hit))).toEqual(sent);
    expect(b.request.headers).toBe(a.request.headers);
    // a list that differs in one header still shares the pairs it has in common
    expect((c.request.headers as unknown[])[1]).toBe((a.request.headers as unknown[])[1]);
  });
});
