import { describe, expect, it } from 'vitest';
import { defineComponent, h, isProxy, nextTick, ref } from 'vue';
import { mount } from '@vue/test-utils';
import { useMainStore, freshStats } from '@/stores/main';
import { handleProxyEvent } from '@/intake/intake';
import { createLogcatConsumer } from '@/adb/logcat';
import { useDistinct, useEntryFeed, useShown, type FeedKind } from '@/reports/feed';
import { uaFeed } from '@/reports/ga3/entries';
import type { Hit } from '@/types/hit';
import { makeHit } from './helpers';

const FB = 'https://app-measurement.com/a';
const batch = (...events: number[]) => JSON.stringify({ bundles: events.map((n) => ({ app_id: 'com.example.shop', events: Array.from({ length: n }, (_, i) => ({ name: `e${i}` })) })) });

describe('one way in for hits', () => {
  it('stores hits from both roads raw, counted by one rule per vendor', () => {
    const store = useMainStore();
    store.adb.package = { name: 'com.example.shop' } as never;
    handleProxyEvent(store, { event_id: 'hit', data: JSON.stringify(makeHit(FB, batch(3, 4))) });
    handleProxyEvent(store, { event_id: 'hit', data: JSON.stringify(makeHit(FB, 'not json')) });
    const log = createLogcatConsumer(store);
    const at = '12-14 10:15:30.123  4321  4350 V';
    for (const line of ['batch {', '  bundle {', '    app_id: com.example.shop', '    event {', '      name: a', '    }', '    event {', '      name: b', '    }', '  }', '}']) log.line(`${at} FA-SVC  : ${line}`);
    log.line(`${at} GAv4    : Delivering hit: v=1, t=screenview, tid=UA-1-1`);

    expect(store.data.hits.map((hit) => hit.vendorId)).toEqual(['firebase', 'firebase', 'firebase', 'ga3']);
    // proxy upload 1 hit 7 events, the unreadable one stored but not counted, the device-log dump 2 events
    expect(store.data.stats).toEqual({ ...freshStats(), firebase: { hits: 2, events: 9 }, ga3: { hits: 1, events: 1 } });
    expect(store.data.hits.every((hit) => !isProxy(hit))).toBe(true);
  });

  it('holds a list put in place of the hits the same way, and Clear keeps the other vendors in order', () => {
    const store = useMainStore();
    store.data.hits = [{ ...makeHit(FB), vendorId: 'firebase', request: { ...makeHit(FB).request, headers: [{ deep: 1 }] } }];
    expect(isProxy(store.data.hits[0])).toBe(false);
    for (const vendorId of ['ga3', 'firebase', 'snowplow']) store.addHit({ ...makeHit(`https://x.test/${vendorId}`), vendorId });
    store.clearHits('firebase');
    expect(store.data.hits.map((hit) => hit.request.url)).toEqual(['https://x.test/ga3', 'https://x.test/snowplow']);
  });
});

// A report kind whose hits each give as many entries as their body says, counting its decodings.
function countingKind() {
  const decoded: string[] = [];
  const kind: FeedKind<{ index: number; name: string }> = {
    key: `counting/${Math.random()}`,
    entriesOf(hit, index) {
      decoded.push(hit.request.url);
      return Array.from({ length: Number(hit.request.body || 1) }, (_, i) => ({ index, name: `${hit.request.url}#${i}` }));
    },
  };
  return { kind, decoded };
}

function host(requests: () => Hit[], kind: FeedKind<{ index: number; name: string }>) {
  const filter = ref<string | null>(null);
  let state!: { shown: { value: number[] }; names: { value: Set<string> }; entries: { value: { name: string }[] } };
  const Host = defineComponent(() => {
    const feed = useEntryFeed(requests, () => kind);
    const shown = useShown(feed, () => {
      const f = filter.value;
      return f === null ? undefined : (e) => e.name.includes(f);
    });
    const names = useDistinct(feed, (e) => [e.name.split('#')[0]]);
    state = { shown, names, entries: feed.entries };
    return () => h('p', shown.value.length);
  });
  return { wrapper: mount(Host), filter, state: () => state };
}

const frame = () => new Promise((done) => setTimeout(done, 150));

describe('report feeds', () => {
  it('decodes each new hit once, appends its entries, and walks again only for a new list or filter', async () => {
    const store = useMainStore();
    const { kind, decoded } = countingKind();
    for (let i = 0; i < 50; i++) store.addHit({ ...makeHit(`https://x.test/${i}`, i === 7 ? '3' : ''), vendorId: 'ga3' });
    const { wrapper, filter, state } = host(() => store.data.hits, kind);
    expect(decoded).toHaveLength(50);
    expect(state().entries.value).toHaveLength(52);

    // appends, each its own task as hits come: one decoding per hit, the first on screen at once
    store.addHit({ ...makeHit('https://x.test/new', '2'), vendorId: 'ga3' });
    await nextTick();
    expect(wrapper.text()).toBe('54');
    for (let i = 0; i < 5; i++) {
      store.addHit({ ...makeHit(`https://x.test/burst${i}`), vendorId: 'ga3' });
      await nextTick();
    }
    await frame();
    expect(wrapper.text()).toBe('59');
    expect(decoded).toHaveLength(56);
    expect(state().shown.value.slice(-3)).toEqual([56, 57, 58]);
    expect([...state().names.value].slice(-2)).toEqual(['https://x.test/burst3', 'https://x.test/burst4']);

    // a filter walks the entries, not the hits
    filter.value = 'burst';
    await nextTick();
    expect(wrapper.text()).toBe('5');
    expect(decoded).toHaveLength(56);
    filter.value = null;
    await nextTick();

    // Clear: a new list, walked once
    store.addHit({ ...makeHit('https://x.test/kept'), vendorId: 'snowplow' });
    store.clearHits('ga3');
    await nextTick();
    expect(state().entries.value).toEqual([{ index: 0, name: 'https://x.test/kept#0' }]);
    expect(wrapper.text()).toBe('1');
  });

  it("keeps each hit's decoding when its position changes (after a Clear)", () => {
    const hit = { ...makeHit('https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=pageview&dp=/a', '', 'GET'), vendorId: 'ga3' };
    const [first] = uaFeed.entriesOf(hit, 5);
    const [moved] = uaFeed.entriesOf(hit, 2);
    expect([first.index, moved.index]).toEqual([5, 2]);
    expect(moved.details).toBe(first.details);
  });

  it('shares one feed between the report page and the view, and follows a prop list that is replaced', async () => {
    const { kind, decoded } = countingKind();
    const list = ref<Hit[]>([makeHit('https://x.test/a'), makeHit('https://x.test/b', '2')]);
    const one = host(() => list.value, kind);
    const two = host(() => list.value, kind);
    expect(decoded).toEqual(['https://x.test/a', 'https://x.test/b']);
    list.value = [...list.value, makeHit('https://x.test/c')];
    await nextTick();
    expect([one.wrapper.text(), two.wrapper.text()]).toEqual(['4', '4']);
    // a new list: the same hits are decoded for it once, whoever reads it
    expect(decoded).toEqual(['https://x.test/a', 'https://x.test/b', 'https://x.test/a', 'https://x.test/b', 'https://x.test/c']);
  });
});
