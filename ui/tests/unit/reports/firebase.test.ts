import { afterEach, describe, expect, it, vi } from 'vitest';
import VueMultiselect from 'vue-multiselect';
import Firebase from '@/reports/firebase/Firebase.vue';
import {
  buildFirebaseEntries,
  copyText,
  displayPairs,
  eventError,
  eventLabel,
  eventMarks,
  paramValue,
  type FirebaseEntry,
  type FirebaseEvent,
} from '@/reports/firebase/entries';
import {
  firebase_dictionary,
  firebase_display_names,
  firebase_error_codes,
  firebase_standard_ecommerce_events,
} from '@/reports/firebase/tables';
import type { Hit } from '@/types/hit';
import { flushPromises, useFakeShell } from '../helpers';
import { androidHit, hit, iosBatch, iosHit, mountView } from './support';

afterEach(() => vi.useRealTimers());

const ev = (entry: FirebaseEntry, name: string): FirebaseEvent => entry.detail.events.find((e) => e.name === name)!;
const batch = (bundles: unknown[]) => JSON.stringify({ bundles });
const param = (name: string, value: Record<string, unknown>) => ({ name, string_value: null, int_value: null, float_value: null, double_value: null, items: [], ...value });

describe('Firebase entries', () => {
  it('makes one entry per bundle of a captured batch, all pointing at that hit', () => {
    const other = hit('ga3', 'https://www.google-analytics.com/collect?v=1', '', 'GET');
    const entries = buildFirebaseEntries([other, iosHit()], 'ios');
    expect(entries.map((e) => [e.index, e.detail.accountId, e.detail.events.length])).toEqual([
      [1, 'com.example.shop', 8],
      [1, 'com.example.news', 2],
      [1, 'com.example.shop', 1],
    ]);
    const { detail } = entries[0];
    expect(detail).toMatchObject({ origin: 'https://app-measurement.com', pathname: '/a', audience_memberships: {} });
    expect(Object.keys(detail.shared_payload)).toHaveLength(25);
    expect(detail.shared_payload).not.toHaveProperty('events');
    expect(detail.shared_payload).toMatchObject({ platform: 'ios', device_model: 'iPhone15,2', time_zone_offset_minutes: 120 });
  });

  it.each<[string, Hit]>([
    ['a host that is not a Firebase collection host', hit('firebase', 'https://example.com/a', iosBatch)],
    ['a URL that does not parse', hit('firebase', '//app-measurement.com/a', iosBatch)],
  ])('yields no entry for %s', (_, h) => {
    expect(buildFirebaseEntries([h], 'ios')).toEqual([]);
  });

  it.each<[string, string, string]>([
    ['an empty bundle list', batch([]), 'The upload holds no bundle.'],
    ['bundles that are not objects', batch([1, 'x']), 'No bundle of the upload is an object.'],
    ['no bundle list at all', '{"batch":[]}', 'The upload has no list of bundles.'],
    ['a body that is not JSON', 'Invalid UTF-8 sequence in text data', 'The body is not JSON: the batch could not be decoded.'],
    // a batch the capture could not decode is kept in base64
    ['a batch kept in base64', btoa('\x0a\x05bad'), 'The body is not JSON: the batch could not be decoded.'],
  ])('lists an upload with %s as one entry that says it could not be read', (_, body, reason) => {
    const other = hit('ga3', 'https://www.google-analytics.com/collect?v=1', '', 'GET');
    const entries = buildFirebaseEntries([other, iosHit(body)], 'ios');
    expect(entries).toHaveLength(1);
    expect(entries[0].index).toBe(1);
    expect(entries[0].detail).toMatchObject({ origin: 'https://app-measurement.com', events: [], unreadable: { reason, body } });
  });

  it('keeps at most 64 KiB of an unreadable body', () => {
    const [entry] = buildFirebaseEntries([iosHit('x'.repeat(70000))], 'ios');
    expect(entry.detail.unreadable!.body).toBe(`${'x'.repeat(65536)}… (4464 more characters)`);
  });

  it('reads missing lists as empty and takes the path of a hit that has one', () => {
    const [entry] = buildFirebaseEntries([{ ...iosHit(batch([{ app_id: 'a', events: [{ name: 'e' }] }])), path: '/custom' } as Hit], 'ios');
    expect(entry.detail).toMatchObject({ pathname: '/custom', user_properties: {}, audience_memberships: {} });
    expect(entry.detail.events).toEqual([{ name: 'e', event_parameters: {}, ecommerce_data: { items: [], promotions: [] } }]);
  });

  it.each<[string, Record<string, unknown>, unknown]>([
    ['text first', { string_value: 'x', int_value: 5 }, 'x'],
    ['empty text gives way to the int', { string_value: '', int_value: 5 }, 5],
    ['an int of 0 is the value 0', param('p', { int_value: 0 }), 0],
    ['present empty text alone', param('p', { string_value: '' }), ''],
    ['int64 -1 arrives as 2^64 - 1', param('p', { int_value: 18446744073709551615n }), -1],
    ['int64 below -2^53 stays exact', param('p', { int_value: 2n ** 64n - 9007199254740993n }), -9007199254740993n],
    ['int64 past 2^53 stays exact', param('p', { int_value: 9007199254740993n }), 9007199254740993n],
    ['a float after null text and int', param('p', { float_value: 0.5 }), 0.5],
    ['a double of 0 is kept as it is', param('p', { double_value: 0 }), 0],
    ['device-log zero (empty text), no double', { name: 'p', int_value: '' }, null],
  ])('parameter value: %s', (_, p, expected) => {
    expect(paramValue(p)).toEqual(expected);
  });

  it.each<[string, string, () => Hit, number]>([
    ['captured batch', 'ios', iosHit, 2],
    ['captured batch', 'android', iosHit, 0],
    ['device-log batch', 'android', androidHit, 2],
    ['device-log batch', 'ios', androidHit, 0],
  ])('items of a %s read on %s', (_, platform, make, count) => {
    const items = ev(buildFirebaseEntries([make()], platform)[0], 'add_to_cart').ecommerce_data.items;
    expect(items).toHaveLength(count);
    if (count) expect(items[1]).toEqual({ item_id: 'SKU_2', item_name: 'Wool socks', price: 9.5, quantity: 3 });
  });

  it('reads 64-bit integers as the signed values the app sent, also in the copy', () => {
    const p = (name: string, v: string) => `{"double_value":null,"float_value":null,"int_value":${v},"items":[],"name":"${name}","string_value":null}`;
    const body =
      `{"bundles":[{"app_id":"x","time_zone_offset_minutes":-120,"start_timestamp_millis":9007199254740993,"events":[{"name":"e","parameters":[` +
      [p('minus_one', '18446744073709551615'), p('big', '9007199254740993'), p('_si', '18437736874454810623'), p('_et', '0')].join(',') +
      `]}],"user_properties":[{"int_value":18446744073709551611,"name":"debt","set_timestamp_millis":1,"string_value":null}]}]}`;
    const [entry] = buildFirebaseEntries([iosHit(body)], 'ios');
    const event = entry.detail.events[0];
    expect(event.event_parameters).toEqual({ minus_one: -1, big: 9007199254740993n, _si: -9007199254740993n, _et: 0 });
    expect(entry.detail.user_properties).toEqual({ debt: -5 });
    const copied = copyText(entry, 0, 'ios');
    expect(copied).toContain('"big": 9007199254740993,');
    expect(copied).toContain('"_si": -9007199254740993,');
    expect(copied).toContain('"minus_one": -1');
    expect(copied).toContain('"_et": 0,');
    expect(copied).toContain('"start_timestamp_millis": 9007199254740993,');
    expect(copied).toContain('"debt": -5');
  });

  it('takes uploads to a host written in capitals', () => {
    const h = iosHit();
    h.request.url = 'https://Region1.App-Measurement.COM/a';
    expect(buildFirebaseEntries([h], 'ios').length).toBeGreaterThan(0);
  });

  it('collects promotion parameters and user properties of both shapes', () => {
    const [shop] = buildFirebaseEntries([iosHit()], 'ios');
    expect(ev(shop, 'select_promotion').ecommerce_data.promotions).toEqual([
      { creative_name: 'Summer banner', creative_slot: 'top', promotion_id: 'P_12', promotion_name: 'Summer sale' },
    ]);
    expect(ev(shop, 'purchase').ecommerce_data.promotions).toEqual([]);
    expect(shop.detail.user_properties).toEqual({ _fot: 1717992000000, _fi: 1, plan: 'gold', _id: 'user-42' });
    const [android] = buildFirebaseEntries([androidHit()], 'android');
    // the dump writes the text "42" as a number; it must not vanish
    expect(android.detail.user_properties).toEqual({ _fot: 1717992000000, plan: 'gold', level_reached: 42 });
    expect(android.detail.audience_memberships).toHaveLength(2);
  });

  it('keeps each entry at its hit position when earlier hits are cleared', () => {
    const memo = new WeakMap();
    const ua = hit('ga3', 'https://www.google-analytics.com/collect?v=1', '', 'GET');
    const fb = iosHit();
    expect(buildFirebaseEntries([ua, fb], 'ios', memo).map((e) => e.index)).toEqual([1, 1, 1]);
    const again = buildFirebaseEntries([fb], 'ios', memo);
    expect(again.map((e) => e.index)).toEqual([0, 0, 0]);
    expect(again[0].detail.accountId).toBe('com.example.shop');
  });
});

describe('Firebase texts', () => {
  const [shop, , last] = buildFirebaseEntries([iosHit()], 'ios');

  it.each<[string, FirebaseEvent, string]>([
    ['a screen view with its class', ev(shop, '_vs'), 'screen_view  → ProductViewController'],
    ['a screen view with only a name', ev(last, '_vs'), 'screen_view  → Main'],
    ['an event with a display name', { name: '_e', event_parameters: {}, ecommerce_data: { items: [], promotions: [] } }, 'user_engagement '],
    ['an event of its own', ev(shop, 'level_up'), 'level_up '],
  ])('row text of %s', (_, event, text) => {
    expect(eventLabel(event)).toBe(text);
  });

  it('replaces names by display names as plain text, a later key winning, then sorts', () => {
    expect(displayPairs({ _err: 1, _ai: 2, _ltv_EUR: 3, '^_ltv_[A-Z]{3}$': 4, _c: 'a', firebase_conversion: 'b', fdl: 5 })).toEqual([
      ['Lifetime Value', 4],
      ['_ltv_EUR', 3],
      ['ad_impression', 2],
      ['fdl', 5],
      ['firebase_conversion', 'b'],
      ['firebase_error', 1],
    ]);
  });

  it('marks e-commerce, conversions, engagement time and origin', () => {
    expect(eventMarks(ev(shop, '_vs'))).toEqual({ ecommerce: false, conversion: false, engagement: '1520', origin: 'auto' });
    expect(eventMarks(ev(shop, 'purchase'))).toEqual({ ecommerce: true, conversion: true, engagement: null, origin: 'app' });
    expect(eventMarks(ev(shop, 'level_up')).ecommerce).toBe(false);
  });

  it('explains an error code, and leaves an unknown one empty', () => {
    expect(eventError(ev(shop, '_err'))).toEqual({
      code: '13',
      value: 'session_start',
      cause: 'Event name is reserved',
      outcome: 'Event is ignored. A firebase_error event is logged with a firebase_error_value parameter which indicates the invalid event name.',
    });
    expect(eventError({ ...ev(shop, '_err'), event_parameters: { _err: 99 } })).toEqual({ code: '99', value: '', cause: '', outcome: '' });
    expect(eventError(ev(shop, 'purchase'))).toBeNull();
  });

  it('copies an Android event in the fixed form: raw names sorted, no memberships, zero as null', () => {
    const [entry] = buildFirebaseEntries([androidHit()], 'android');
    const text = copyText(entry, 2, 'android');
    expect(text.startsWith('{\n    "version": "1",\n    "platform": "ANDROID",\n    "event": {\n        "name": "level_up"')).toBe(true);
    const copy = JSON.parse(text);
    expect(Object.keys(copy.event)).toEqual(['name', 'event_parameters', 'user_properties', 'audience_memberships', 'shared_payload']);
    expect(copy.event.event_parameters).toEqual({ _o: 'app', character: 'Mage', level: null });
    expect(Object.keys(copy.event.event_parameters)).toEqual(['_o', 'character', 'level']);
    expect(copy.event.audience_memberships).toEqual([]);
    expect(Object.keys(copy.event.shared_payload)).toEqual(Object.keys(copy.event.shared_payload).sort());
    expect(entry.detail.audience_memberships).toHaveLength(2);
  });

  it('has the tables complete', () => {
    expect([firebase_error_codes.size, firebase_display_names.size, firebase_dictionary.events.size]).toEqual([28, 109, 45]);
    expect([firebase_dictionary.eec.length, firebase_dictionary.eec_params.length, firebase_standard_ecommerce_events.length]).toEqual([20, 9, 14]);
    expect([...firebase_display_names.values()].filter((v) => v !== '')).toHaveLength(89);
    expect(firebase_error_codes.get('8')!.cause.endsWith('types\t')).toBe(true);
  });
});

describe('Firebase view', () => {
  const rowsText = (w: Awaited<ReturnType<typeof mountView>>) => w.findAll('.fb-event').map((r) => r.text());
  const detailTitle = (w: Awaited<ReturnType<typeof mountView>>) => w.find('[data-test="event-name"]').text();
  async function pick(w: Awaited<ReturnType<typeof mountView>>, text: string) {
    await w.findAll('.fb-event').find((r) => r.text().includes(text))!.trigger('click');
  }

  it('lists the newest bundle first, follows new hits until the user picks an event', async () => {
    const w = await mountView(Firebase, [iosHit()]);
    expect(w.findAll('.fb-entry').map((e) => e.attributes('data-entry'))).toEqual(['2', '1', '0']);
    expect(w.findAll('.fb-entry')[0].text()).toContain('1 events');
    expect(detailTitle(w)).toBe('screen_view');
    expect(w.find('.report-row-selected').text()).toContain('ProductViewController');

    await w.setProps({ requests: [iosHit(), iosHit(batch([{ app_id: 'com.example.new', events: [{ name: '_s', parameters: [] }] }]))] });
    expect(detailTitle(w)).toBe('session_start');

    await pick(w, 'purchase');
    expect(detailTitle(w)).toBe('purchase');
    await w.setProps({ requests: [iosHit(), iosHit(), iosHit()] });
    expect(detailTitle(w)).toBe('purchase');
  });

  it('shows the parts of the selected event with their badges and notes', async () => {
    const w = await mountView(Firebase, [iosHit()]);
    const section = (name: string) => w.get(`[data-section="${name}"]`);
    const badge = (name: string) => section(name).find(':scope > summary .details-badge');
    await pick(w, 'purchase');
    expect(section('own').findAll('th').map((t) => t.text())).toEqual(['value']);
    expect(badge('own').text()).toBe('1');
    expect(section('internal').findAll('th').map((t) => t.text())).toEqual(['firebase_conversion', 'firebase_event_origin']);
    expect(section('user-properties').findAll('th').map((t) => t.text())).toEqual(['first_open_after_install', 'first_open_time', 'plan', 'user_id']);
    expect(section('ecommerce').find('table').findAll('th').map((t) => t.text())).toEqual(['transaction_id', 'currency', 'tax', 'shipping', 'coupon']);
    expect(section('ecommerce').find('[data-test="non-standard-ecommerce"]').exists()).toBe(false);
    expect(badge('items').text()).toBe('2');
    expect(section('items').findAll('.fb-item-head').map((h) => h.text())).toEqual(['#1Trail shoesSKU_1189.9', '#2Wool socksSKU_239.5']);
    expect(section('audiences').text()).toContain('No Data');
    expect(badge('audiences').exists()).toBe(false);
    expect(badge('shared').text()).toBe('25');

    await pick(w, 'wishlist_shared');
    expect(section('ecommerce').get('[data-test="non-standard-ecommerce"]').text()).toContain('E-commerce Data detected on non-standard event name ( wishlist_shared )');

    // e-commerce parameters without items are shown there, as they are nowhere else
    await pick(w, 'begin_checkout');
    expect(section('ecommerce').text()).not.toContain('No Ecommerce Data');
    expect(section('ecommerce').findAll('tr').map((r) => r.findAll('th, td').map((c) => c.text()))).toEqual([['currency', 'EUR']]);
    expect(section('ecommerce').find('[data-test="non-standard-ecommerce"]').exists()).toBe(false);

    await pick(w, 'level_up');
    expect(section('own').findAll('tr').map((r) => r.findAll('th, td').map((c) => c.text()))).toEqual([['character', ''], ['level', '0']]);
    expect(section('ecommerce').find('[data-test="standard-without-data"]').exists()).toBe(false);
    expect(w.find('[data-test="error-box"]').exists()).toBe(false);

    await pick(w, 'error');
    expect(w.get('[data-test="error-box"]').text()).toContain('Error Code: 13');
    expect(w.get('[data-test="error-box"]').text()).toContain('Cause: Event name is reserved');
    expect(section('own').text()).toContain('No Data');
    expect(w.find('.kv-error').text()).toContain('firebase_error');
  });

  it('shows device-log memberships and copies the selected event for 1000 ms', async () => {
    const fake = useFakeShell();
    const w = await mountView(Firebase, [androidHit()], 'android');
    expect(w.get('[data-section="audiences"] .details-badge').text()).toBe('2');
    vi.useFakeTimers();
    await w.get('[data-test="copy-event"]').trigger('click');
    await flushPromises();
    expect(JSON.parse(fake.clipboardText)).toMatchObject({ version: '1', platform: 'ANDROID', event: { name: '_vs', audience_memberships: [] } });
    expect(w.find('.fb-copied').text()).toBe('COPIED');
    vi.advanceTimersByTime(999);
    await flushPromises();
    expect(w.find('.fb-copied').exists()).toBe(true);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(w.find('.fb-copied').exists()).toBe(false);
  });

  it('narrows the list by app and by event name', async () => {
    const w = await mountView(Firebase, [iosHit()]);
    const [events, apps] = w.findAllComponents(VueMultiselect);
    expect(events.props('options')).toEqual([]);
    events.vm.$emit('open');
    await flushPromises();
    expect(events.props('options')).toEqual(expect.arrayContaining(['screen_view', 'error', 'purchase', 'session_start', 'user_engagement']));
    events.vm.$emit('close');
    apps.vm.$emit('open');
    await flushPromises();
    expect(apps.props('options')).toEqual(['com.example.shop', 'com.example.news']);
    apps.vm.$emit('update:modelValue', 'com.example.news');
    await flushPromises();
    expect(rowsText(w).map((t) => t.split(' ')[0])).toEqual(['0session_start', '1user_engagement']);
    apps.vm.$emit('update:modelValue', null);
    events.vm.$emit('update:modelValue', 'screen_view');
    await flushPromises();
    expect(w.findAll('.fb-entry').map((e) => e.attributes('data-entry'))).toEqual(['2', '0']);
    expect(rowsText(w)).toHaveLength(2);
  });

  it('waits with the iOS tip, and shows no detail once the selection is gone', async () => {
    const w = await mountView(Firebase, []);
    expect(w.find('.waiting-for-hits').exists()).toBe(true);
    expect(w.find('.fb-tip').text()).toBe(
      '#proTip: iOS will queue events up to 20 minutes, you can prompt iOS to dispatch these events by simply tapping the home button.',
    );
    const android = await mountView(Firebase, [], 'android');
    expect(android.find('.fb-tip').exists()).toBe(false);

    await w.setProps({ requests: [iosHit()] });
    await pick(w, 'session_start');
    await w.setProps({ requests: [iosHit(batch([{ app_id: 'x', events: [{ name: 'only' }] }]))] });
    expect(w.find('.fb-detail').exists()).toBe(false);
  });

  it('lists an unreadable upload as one row whose detail gives the reason and the body', async () => {
    const hits = [iosHit(batch([{ app_id: 'com.example.app', events: [{ name: 'first' }] }])), iosHit('not a batch')];
    const w = await mountView(Firebase, hits);
    const [newest, oldest] = w.findAll('.fb-entry');
    expect(newest.get('.fb-entry-head').text()).toBe('Unreadable upload');
    expect(newest.findAll('.fb-event').map((r) => r.text())).toEqual(['The body is not JSON: the batch could not be decoded.']);
    expect(oldest.text()).toContain('1 events');
    // it opens on the oldest entry; Enter picks the unreadable one
    expect(detailTitle(w)).toBe('first');
    await newest.get('[data-test="unreadable-row"]').trigger('keydown', { key: 'Enter' });
    expect(newest.get('[data-test="unreadable-row"]').classes()).toContain('report-row-selected');
    expect(w.get('.fb-unreadable .report-detail-title').text()).toBe('Unreadable upload');
    expect(w.get('[data-section="raw-body"] pre').text()).toBe('not a batch');
    // picked by the user: a new hit does not move the selection
    await w.setProps({ requests: [...hits, iosHit('{}')] });
    expect(w.get('[data-section="raw-body"] pre').text()).toBe('not a batch');

    const follows = await mountView(Firebase, [iosHit()]);
    await follows.setProps({ requests: [iosHit(), iosHit('{}')] });
    expect(follows.get('[data-section="raw-body"] pre').text()).toBe('{}');
    expect(follows.get('.fb-unreadable').text()).toContain('The upload has no list of bundles.');
  });

  it('leaves unreadable uploads out while an event or an app is chosen', async () => {
    const w = await mountView(Firebase, [iosHit(), iosHit('not a batch')]);
    const [events, apps] = w.findAllComponents(VueMultiselect);
    expect(w.findAll('[data-test="unreadable-row"]')).toHaveLength(1);
    events.vm.$emit('update:modelValue', 'purchase');
    await flushPromises();
    expect(w.findAll('[data-test="unreadable-row"]')).toHaveLength(0);
    events.vm.$emit('update:modelValue', null);
    apps.vm.$emit('update:modelValue', 'com.example.shop');
    await flushPromises();
    expect(w.findAll('[data-test="unreadable-row"]')).toHaveLength(0);
    apps.vm.$emit('open');
    await flushPromises();
    expect(apps.props('options')).toEqual(['com.example.shop', 'com.example.news']);
  });

  it('shows values from hits as text only', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const body = batch([{ app_id: evil, events: [{ name: evil, parameters: [param('label', { string_value: evil })] }] }]);
    const w = await mountView(Firebase, [iosHit(body)]);
    expect(w.text()).toContain(evil);
    expect(w.find('img').exists()).toBe(false);
  });
});
