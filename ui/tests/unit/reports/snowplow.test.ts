import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import VueMultiselect from 'vue-multiselect';
import { ModalsContainer } from 'vue-final-modal';
import SnowPlow from '@/reports/snowplow/SnowPlow.vue';
import SchemaDetails from '@/reports/snowplow/SchemaDetails.vue';
import TablePayload from '@/reports/snowplow/TablePayload.vue';
import { buildSnowplowEntries, payloadRows } from '@/reports/snowplow/entries';
import { loadSchemaDetails, loadSchemaList, parseIgluUri, schemaCache } from '@/reports/snowplow/schemas';
import { shortenId } from '@/reports/common';
import { useMainStore } from '@/stores/main';
import { pageLocation } from '@/telemetry';
import { API_ENDPOINT } from '@/settings';
import type { Hit } from '@/types/hit';
import { flushPromises, mountWithApp } from '../helpers';
import { b64, hit, mountView } from './support';

const API = API_ENDPOINT;
const TP2 = 'https://acme.collector.snplow.net/com.snowplowanalytics.snowplow/tp2';
const b64url = (value: unknown) => b64(JSON.stringify(value)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const tp2 = (events: Record<string, unknown>[], url = TP2) =>
  hit('snowplow', url, JSON.stringify({ schema: 'iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4', data: events }), 'POST', 'application/json');

const APP = 'iglu:com.snowplowanalytics.mobile/application/jsonschema/1-0-0';
const USER = 'iglu:com.acme/user/jsonschema/1-0-0';
const CLICK = 'iglu:com.acme/button_click/jsonschema/1-0-0';
const context = (...schemas: string[]) => ({
  schema: 'iglu:com.snowplowanalytics.snowplow/contexts/jsonschema/1-0-1',
  data: schemas.map((schema, i) => ({ schema, data: { n: i, note: '~~~>>>???' } })),
});
const unstruct = { schema: 'iglu:com.snowplowanalytics.snowplow/unstruct_event/jsonschema/1-0-0', data: { schema: CLICK, data: { id: 'buy' } } };

const LIST = [APP, USER, CLICK, 'iglu:com.snowplowanalytics.snowplow/mobile_context/jsonschema/1-0-3', 'not an iglu uri'];

/** The maker's web service: the schema list and one document per URI. */
function fakeService({ failDetails = false } = {}) {
  const fetch = vi.fn(async (url: string) => {
    if (url === `${API}/api/proxy/sp/iglu/list`) return new Response(JSON.stringify(LIST));
    const details = `${API}/api/proxy/sp/iglu/details/`;
    if (url.startsWith(details) && !failDetails) return new Response(JSON.stringify({ self: url.slice(details.length), type: 'object' }));
    return new Response('no', { status: 500 });
  });
  vi.stubGlobal('fetch', fetch);
  return fetch;
}
const calls = (fetch: ReturnType<typeof fakeService>) => fetch.mock.calls.map((c) => c[0]);

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('Snowplow entries', () => {
  const describeHit = (h: Hit) => buildSnowplowEntries([h])[0].details;

  it.each<[string, Hit, string, string]>([
    ['a page view', tp2([{ e: 'pv', url: 'https://shop.example.com/shop?x=1', aid: 'web' }]), 'Page View → /shop', '/shop'],
    ['a page view without an absolute URL', tp2([{ e: 'pv', url: '/shop' }]), 'Page View', 'Page View'],
    ['an unstructured event (base64url)', tp2([{ e: 'ue', ue_px: b64url(unstruct) }]), 'unstruct_event → button_click', 'Structured Event'],
    ['an unstructured event (JSON text)', tp2([{ e: 'ue', ue_pr: JSON.stringify(unstruct) }]), 'unstruct_event → button_click', 'Structured Event'],
    ['an event type without a text', tp2([{ e: 'xx' }]), 'xx', 'xx'],
    ['no events', tp2([]), '(not set)', '(not set)'],
    ['a body that is not JSON', { ...tp2([]), request: { ...tp2([]).request, body: 'e=pv' } }, '(not set)', '(not set)'],
  ])('describes %s', (_, h, description, tooltip) => {
    expect(describeHit(h)).toMatchObject({ description, tooltip });
  });

  it('makes one entry per event of a batch, each with its own text, account, fields and entities', () => {
    const entries = buildSnowplowEntries([
      tp2([
        { e: 'pv', url: 'https://a.example/caf%C3%A9/50%25%zz', aid: 'app-one', cx: b64url(context(APP)) },
        { e: 'se', aid: 'app-two', se_ca: 'shop', co: JSON.stringify(context(USER, APP)) },
        { e: 'se', aid: 'app-three', cx: 'not*base64', ue_px: '!!' },
      ]),
    ]);
    expect(entries.map((e) => [e.index, e.details.description, e.details.accountId])).toEqual([
      [0, 'Page View → /café/50%%zz', 'app-one'],
      [0, 'Custom Structured Event', 'app-two'],
      [0, 'Custom Structured Event', 'app-three'],
    ]);
    expect(entries.map((e) => e.details.entities.context)).toEqual([context(APP), context(USER, APP), undefined]);
    expect(payloadRows(entries[1])).toEqual([
      ['&e', 'se', 'Event Type'],
      ['&aid', 'app-two', 'App Id'],
      ['&se_ca', 'shop', 'Structured Event Category'],
    ]);
    expect(entries[0].details.entityErrors).toEqual([]);
    expect(entries[2].details.entityErrors.map((e) => [e.field, e.kind])).toEqual([
      ['cx', 'context'],
      ['ue_px', 'event'],
    ]);
  });

  it('reads JSON entities of a POST body as they are: a "%" in them is text', () => {
    const sale = { schema: CLICK, data: { label: '50% off', code: '%41' } };
    const d = describeHit(tp2([{ e: 'ue', ue_pr: JSON.stringify({ ...unstruct, data: sale }), co: JSON.stringify({ ...context(), data: [sale] }) }]));
    expect(d.entities.event?.data).toEqual(sale);
    expect(d.entities.context?.data).toEqual([sale]);
    expect(d.entityErrors).toEqual([]);
  });

  it('lists GET hits to the collector with their query as the event, entities decoded once', () => {
    const sale = { schema: CLICK, data: { label: '50% off & more' } };
    const query = new URLSearchParams({ e: 'pv', url: 'https://shop.example.com/sale?x=1', aid: 'web-shop', co: JSON.stringify({ ...context(), data: [sale] }), tv: 'js-3.0' });
    const h = hit('snowplow', `https://acme.collector.snplow.net/i?${query}`, '', 'GET');
    const [entry] = buildSnowplowEntries([h]);
    expect(entry.details).toMatchObject({ description: 'Page View → /sale', tooltip: '/sale', accountId: 'web-shop' });
    expect(entry.details.entities.context?.data).toEqual([sale]);
    expect(payloadRows(entry).map(([k, v]) => [k, v])).toEqual([
      ['&e', 'pv'],
      ['&url', 'https://shop.example.com/sale?x=1'],
      ['&aid', 'web-shop'],
      ['&tv', 'js-3.0'],
    ]);
  });

  it('shows an entity that cannot be read as such', async () => {
    fakeService();
    const w = await mountView(SnowPlow, [tp2([{ e: 'ue', aid: 'a', co: '{"schema": "iglu:x/y/jsonschema/1-0-0", "data": [', ue_px: b64url(unstruct) }])]);
    expect(w.get('[data-section="entities"]').get('[data-test="entity-error"]').text()).toMatch(/^The field co could not be read: .+/);
    expect(w.get('[data-section="events"]').find('[data-test="entity-error"]').exists()).toBe(false);
  });

  it('decodes base64url context without padding and lists Snowplow hits and tp2 hits, whatever their vendor', () => {
    const ctx = context(APP, USER, CLICK);
    const hits = [
      tp2([{ e: 'pv', cx: b64url(ctx) }]),
      { ...tp2([{ e: 'pv' }], 'https://acme.example/i'), vendorId: 'adobeanalytics' },
      { ...tp2([{ e: 'se' }]), vendorId: 'ga3' },
      tp2([{ e: 'se' }], 'https://acme.collector.snplow.net/com.acme/track'),
    ];
    const entries = buildSnowplowEntries(hits);
    expect(entries.map((e) => e.index)).toEqual([0, 2, 3]);
    expect(entries[0].details.entities.context).toEqual(ctx);
  });

  it('tables the first event without its encoded entities, labelled', () => {
    const [entry] = buildSnowplowEntries([tp2([{ e: 'ue', aid: 'a', ue_px: b64url(unstruct), cx: 'x', co: 'y', ue_pr: 'z', my_extra: '1', tv: 'ios-5.0' }])]);
    expect(payloadRows(entry)).toEqual([
      ['&e', 'ue', 'Event Type'],
      ['&aid', 'a', 'App Id'],
      ['&my_extra', '1', 'my_extra'],
      ['&tv', 'ios-5.0', 'Tracker Version'],
    ]);
  });

  it.each([
    ['01234567890123456789', '012345...23456789'],
    ['0123456789abcdef', '0123456789abcdef'],
  ])('shortens the account %s', (id, shown) => {
    expect(shortenId(id)).toBe(shown);
  });
});

describe('Snowplow schemas', () => {
  it.each<[unknown, Partial<ReturnType<typeof parseIgluUri>>]>([
    [CLICK, { origin: 'iglu', vendor: 'com.acme', name: 'button_click', type: 'jsonschema', version: '1-0-0', schema: null }],
    ['iglu:com.acme:sub/x/jsonschema/1-0-0', { origin: 'iglu:com.acme', vendor: 'sub', name: 'x' }],
    ['iglu:com.acme/x/jsonschema/1-0-0:draft', { origin: 'iglu', vendor: 'com.acme', version: '1-0-0:draft' }],
    ['com.acme/x/jsonschema/1-0-0', null],
    ['iglu:com.acme/x/1-0-0', null],
    ['iglu:com.acme/x/jsonschema/1-0-0/extra', null],
    ['iglu:com.acme//jsonschema/1-0-0', null],
    [42, null],
  ])('parses %s', (text, expected) => {
    const record = parseIgluUri(text);
    if (expected === null) expect(record).toBeNull();
    else expect(record).toMatchObject({ id: text, ...expected });
  });

  it('loads the list into a new cache map, keeping the cache when the service fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = useMainStore();
    const fetch = fakeService();
    await loadSchemaList(store);
    expect(Object.keys(schemaCache(store))).toEqual(LIST.slice(0, 4));
    expect(fetch).toHaveBeenCalledWith(`${API}/api/proxy/sp/iglu/list`);
    const before = store.cache.sp_schemas;
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"not":"a list"}')));
    await loadSchemaList(store);
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('offline'))));
    await loadSchemaList(store);
    expect(store.cache.sp_schemas).toStrictEqual(before);
    expect(errors.mock.calls.map((c) => c[0])).toEqual(['ERROR', 'ERROR']);
  });

  it('fetches a schema document once, and again only after a failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = useMainStore();
    fakeService({ failDetails: true });
    await loadSchemaList(store);
    await loadSchemaDetails(store, USER);
    expect(schemaCache(store)[USER].schema).toBeNull();
    const fetch = fakeService();
    await Promise.all([loadSchemaDetails(store, USER), loadSchemaDetails(store, USER)]);
    await loadSchemaDetails(store, USER);
    await loadSchemaDetails(store, 'iglu:com.unknown/x/jsonschema/1-0-0');
    expect(calls(fetch)).toEqual([`${API}/api/proxy/sp/iglu/details/com.acme/user/jsonschema/1-0-0`]);
    expect(schemaCache(store)[USER].schema).toEqual({ self: 'com.acme/user/jsonschema/1-0-0', type: 'object' });
  });
});

describe('Snowplow view', () => {
  let fetch: ReturnType<typeof fakeService>;
  beforeEach(() => {
    fetch = fakeService();
  });

  const hits = () => [
    tp2([{ e: 'pv', url: 'https://a.example/home', aid: 'short-app' }]),
    tp2([{ e: 'ue', aid: 'com.example.very.long.app', ue_px: b64url(unstruct), cx: b64url(context(APP, USER, 'iglu:com.other/unlisted/jsonschema/1-0-0')), tna: 'main' }]),
  ];

  it('lists newest first with the newest selected, and shows its event, entities and fields', async () => {
    const w = await mountView(SnowPlow, hits());
    await flushPromises();
    const rows = w.findAll('.report-row');
    expect(rows.map((r) => r.text())).toEqual(['#2unstruct_event → button_clickcom.ex...long.app', '#1Page View → /homeshort-app']);
    expect(rows[0].classes()).toContain('report-row-selected');
    const section = (name: string) => w.get(`[data-section="${name}"]`);
    expect(section('events').attributes('open')).toBeUndefined();
    expect(section('events').find('.details-badge').text()).toBe('1');
    expect(section('entities').find(':scope > summary .details-badge').text()).toBe('4');
    expect(section('entities').findAll('.sp-schema-head').map((s) => s.text())).toEqual([
      'com.snowplowanalytics.mobileapplication1.0.0',
      'com.acmeuser1.0.0',
      'com.otherunlisted1.0.0',
    ]);
    expect(section('request-data').findAll('th').map((t) => t.text())).toEqual(['Event Type', 'App Id', 'Tracker Name']);
    // the list loaded once; listed context schemas fetched ahead, unlisted ones not
    expect(calls(fetch).sort()).toEqual([
      `${API}/api/proxy/sp/iglu/details/com.acme/user/jsonschema/1-0-0`,
      `${API}/api/proxy/sp/iglu/details/com.snowplowanalytics.mobile/application/jsonschema/1-0-0`,
      `${API}/api/proxy/sp/iglu/list`,
    ]);

    await rows[1].trigger('click');
    expect(section('entities').find('.details-badge').exists()).toBe(false);
    expect(section('events').find('.details-badge').exists()).toBe(false);
  });

  it('offers the explorer while waiting for hits', async () => {
    const w = await mountView(SnowPlow, []);
    expect(w.find('.waiting-for-hits').exists()).toBe(true);
    expect(w.find('[data-test="open-explorer"]').exists()).toBe(true);
  });

  it('shows no sections for a body that is not JSON, and narrows the list by tracker', async () => {
    const broken = { ...tp2([]), request: { ...tp2([]).request, body: '<b>x</b>' } };
    const w = await mountView(SnowPlow, [...hits(), broken]);
    expect(w.get('.report-row-selected').text()).toContain('(not set)');
    expect(w.find('[data-section="events"]').exists()).toBe(false);
    expect(w.find('[data-test="open-explorer"]').exists()).toBe(true);
    const filter = w.getComponent(VueMultiselect);
    filter.vm.$emit('open');
    await flushPromises();
    expect(filter.props('options')).toEqual(['short-app', 'com.example.very.long.app']);
    filter.vm.$emit('tag', 'short-app');
    await flushPromises();
    expect(w.findAll('.report-row')).toHaveLength(1);
    expect(w.get('.report-row-selected').text()).toContain('Page View');
  });

  it('explores the listed schemas: count, groups, one fetch per schema, usage events', async () => {
    const store = useMainStore();
    const track = vi.spyOn(store.ga4track, 'trackEvent');
    const Host = defineComponent(() => () => [h(SnowPlow, { requests: hits(), platform: 'ios' }), h(ModalsContainer)]);
    const { wrapper } = await mountWithApp(Host);
    await flushPromises();
    await wrapper.get('[data-test="open-explorer"]').trigger('click');
    await flushPromises();
    const dialog = document.querySelector('[data-test="schemas-explorer"]') as HTMLElement;
    expect(dialog.querySelector('.dialog-title')!.textContent).toBe(' Snowplow Iglu Schemas Explorer ');
    expect(dialog.querySelector('[data-test="schemas-count"]')!.textContent).toBe('4');
    expect(track).toHaveBeenCalledWith('view_modal', { page_location: pageLocation('/report'), modal_name: 'snowplow schema explorer' });

    const select = wrapper.findAllComponents(VueMultiselect).find((c) => c.props('placeholder') === 'Search a Schema')!;
    expect((select.props('options') as { vendor: string; schemas: unknown[] }[]).map((g) => [g.vendor, g.schemas.length])).toEqual([
      ['com.snowplowanalytics.mobile', 1],
      ['com.acme', 2],
      ['com.snowplowanalytics.snowplow', 1],
    ]);
    const click = schemaCache(store)[CLICK];
    fetch.mockClear();
    for (let i = 0; i < 2; i++) {
      select.vm.$emit('update:modelValue', click);
      select.vm.$emit('select', click);
      await flushPromises();
    }
    expect(calls(fetch)).toEqual([`${API}/api/proxy/sp/iglu/details/com.acme/button_click/jsonschema/1-0-0`]);
    expect(track.mock.calls.filter((c) => c[0] === 'snowplow_select_schema')).toEqual([
      ['snowplow_select_schema', { page_location: pageLocation('/report'), link_url: CLICK }],
      ['snowplow_select_schema', { page_location: pageLocation('/report'), link_url: CLICK }],
    ]);
    expect(dialog.querySelector('.sp-explorer-body')!.textContent).toContain('com.acme/button_click/jsonschema/1-0-0');

    // Escape still closes it once a schema was chosen and the selector has let go of the focus.
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await vi.waitFor(() => expect(document.querySelector('[data-test="schemas-explorer"]')).toBeNull());
  });
});

describe('Snowplow widgets', () => {
  it('SchemaDetails opens on Data and shows the cached record or " Schema not found. "', async () => {
    const store = useMainStore();
    store.cache.sp_schemas = { [USER]: { ...parseIgluUri(USER)!, schema: { type: 'object' } } };
    const { wrapper } = await mountWithApp(SchemaDetails, { props: { schemaDetails: { schema: USER, data: { id: 'u-1' } } } });
    await wrapper.get('summary').trigger('click');
    expect(wrapper.get('.sp-tab-active').text()).toBe('Data');
    expect(wrapper.text()).toContain('u-1');
    await wrapper.get('[data-tab="schema"]').trigger('click');
    expect(wrapper.text()).toContain('jsonschema');
    await wrapper.get('[data-tab="validation"]').trigger('click');
    expect(wrapper.text()).toContain('No Errors');
    await wrapper.setProps({ schemaDetails: { schema: CLICK, data: {} } });
    await wrapper.get('[data-tab="schema"]').trigger('click');
    expect(wrapper.get('.no-data').text()).toBe('Schema not found.');
  });

  it('TablePayload shows JSON texts as trees, other values as text, and " No Data " for nothing', async () => {
    const { wrapper } = await mountWithApp(TablePayload, {
      props: { tableData: [['&co', '{"a":1}', 'Context'], ['&x', '[{"b":2}]', 'x'], ['&url', '{not json}', 'Page URL'], ['', '<i>t</i>', 'plain']] },
    });
    const cells = wrapper.findAll('tr');
    expect(cells.map((r) => r.find('.object-explorer').exists())).toEqual([true, true, false, false]);
    expect(cells[2].text()).toContain('{not json}');
    expect(cells[3].find('i').exists()).toBe(false);
    expect(cells[3].find('.chip').exists()).toBe(false);
    const empty = await mountWithApp(TablePayload, { props: { tableData: [] } });
    expect(empty.wrapper.text()).toBe('No Data');
  });
});
