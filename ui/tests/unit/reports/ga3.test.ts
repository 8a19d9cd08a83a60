import { describe, expect, it } from 'vitest';
import UniversalAnalytics from '@/reports/ga3/UniversalAnalytics.vue';
import { buildUaEntries } from '@/reports/ga3/entries';
import { handleProxyEvent } from '@/intake/intake';
import { useMainStore } from '@/stores/main';
import { b64, hit, mountView } from './support';

const FORM = 'application/x-www-form-urlencoded';
const batchHit = (text: string, type = FORM, body = type === FORM ? b64(text) : text) =>
  hit('ga3', 'https://ssl.google-analytics.com/batch', body, 'POST', type);
const queryHit = (url: string) => hit('ga3', url, '', 'GET');
const summary = (hits: ReturnType<typeof hit>[]) =>
  buildUaEntries(hits).map((e) => [e.index, e.details.accountId, e.details.description]);

describe('Universal Analytics entries', () => {
  it('splits a base64 batch body into hits at "%", "@" and line feeds, keeping percent escapes', () => {
    const entries = buildUaEntries([batchHit('v=1&tid=UA-1-1&t=pageview&dt=Crème&dp=%2Fhome%20page%v=1&tid=UA-2-2&t=event@v=1&tid=UA-3-3&t=screenview')]);
    expect(entries.map((e) => [e.details.accountId, e.details.description])).toEqual([
      ['UA-1-1', 'pageview'],
      ['UA-2-2', 'event'],
      ['UA-3-3', 'screenview'],
    ]);
    expect(entries[0].details.payload).toMatchObject({ dp: '/home page', dt: 'Crème' });
    expect(entries[0].parsed_request).toMatchObject({ hostname: 'ssl.google-analytics.com', pathname: '/batch', search: {} });
  });

  it.each<[string, ReturnType<typeof hit>, [string, string][]]>([
    ['a line feed at the end gives no empty entry', batchHit('v=1&tid=UA-1-1&t=a\nv=1&tid=UA-1-1&t=b\n'), [['UA-1-1', 'a'], ['UA-1-1', 'b']]],
    ['CR LF line ends and blank lines give no empty entries', batchHit('v=1&tid=UA-1-1&t=a\r\n\r\nv=1&tid=UA-2-2&t=b\r\n'), [['UA-1-1', 'a'], ['UA-2-2', 'b']]],
    ['a text body is read as it is', batchHit('v=1&tid=UA-1-1&t=a\nv=1&tid=UA-1-1&t=b', 'text/plain'), [['UA-1-1', 'a'], ['UA-1-1', 'b']]],
    // "%ea" reads as a percent escape, but a name and "=" after it start the next hit
    ['a hit starting with a name made of two hex letters', batchHit('v=1&tid=UA-1-1&t=pageview&dp=%2Fa%ea=play&v=1&tid=UA-2-2&t=event'), [['UA-1-1', 'pageview'], ['UA-2-2', 'event']]],
    ['an escape of two hex letters inside a value', batchHit('v=1&tid=UA-1-1&t=a&dt=Caf%c3%a9 %ea%b0%80@v=1&tid=UA-2-2&t=b'), [['UA-1-1', 'a'], ['UA-2-2', 'b']]],
  ])('batch: %s', (_, h, rows) => {
    expect(buildUaEntries([h]).map((e) => [e.details.accountId, e.details.description])).toEqual(rows);
  });

  const notBase64 = 'The body is marked as base64 but is not, so it could not be decoded.';
  it.each<[string, ReturnType<typeof hit>, string]>([
    ['a batch body that is not base64', batchHit('', FORM, 'v=1&tid=UA-1-1'), notBase64],
    ['a POST body to the collection host that is not base64', hit('ga3', 'https://www.google-analytics.com/collect', 'v=1&tid=UA-9-9', 'POST', FORM), notBase64],
    ['a batch of nothing but separators', batchHit('@\n@\n'), 'The batch holds no hit.'],
  ])('lists %s as one row that says it could not be read', (_, h, reason) => {
    const entries = buildUaEntries([h]);
    expect(entries).toHaveLength(1);
    expect(entries[0].details).toEqual({
      payload: {},
      accountId: undefined,
      description: 'Unreadable hit',
      tooltip: reason,
      unreadable: { reason, body: h.request.body },
    });
  });

  it('keeps escaped values of a batch whole', () => {
    const [first, second] = buildUaEntries([batchHit('v=1&tid=UA-1-1&t=a&dt=Caf%c3%a9 %ea%b0%80@v=1&ea=play&tid=UA-2-2&t=b%ec=x&v=1&tid=UA-3-3')]);
    expect(first.details.payload.dt).toBe('Café 가');
    expect(second.details.payload).toEqual({ v: '1', ea: 'play', tid: 'UA-2-2', t: 'b' });
  });

  it.each<[string, ReturnType<typeof hit>, Record<string, string>, string]>([
    ['a GET to the batch host is one hit with its query', queryHit('https://ssl.google-analytics.com/collect?v=1&tid=UA-7-7&t=pageview&dp=%2Fcart'), { v: '1', tid: 'UA-7-7', t: 'pageview', dp: '/cart' }, 'pageview → /cart'],
    ['a POST body to the collection host', hit('ga3', 'https://www.google-analytics.com/collect', 'v=1&tid=UA-9-9&t=pageview&dp=%2Fx'), { v: '1', tid: 'UA-9-9', t: 'pageview', dp: '/x' }, 'pageview → /x'],
    ['a form POST body (stored base64)', hit('ga3', 'https://www.google-analytics.com/collect', b64('v=1&tid=UA-9-9&t=event&ec=a&ea=b'), 'POST', FORM), { v: '1', tid: 'UA-9-9', t: 'event', ec: 'a', ea: 'b' }, "event → ['a', 'b', '', ,0]"],
    ['a POST body to a host of the app itself', hit('ga3', 'https://metrics.shop.example/g', 'v=1&tid=UA-3-3&t=screenview&cd=Home'), { v: '1', tid: 'UA-3-3', t: 'screenview', cd: 'Home' }, 'screenview'],
    ['a query hit to another host', queryHit('https://example.com/collect?v=1&tid=UA-9-9&t=pageview&dp=/y'), { v: '1', tid: 'UA-9-9', t: 'pageview', dp: '/y' }, 'pageview → /y'],
  ])('lists %s', (_, h, payload, description) => {
    const entries = buildUaEntries([h]);
    expect(entries.map((e) => [e.details.payload, e.details.description, e.details.accountId])).toEqual([[payload, description, payload.tid]]);
  });

  it('lists a form POST as the capture stores it and the intake takes it', () => {
    const store = useMainStore();
    const { vendorId: _, ...record } = hit('ga3', 'https://www.google-analytics.com/collect', b64('v=1&tid=UA-9-9&t=event&ec=a&ea=b'), 'POST', FORM);
    handleProxyEvent(store, { event_id: 'hit', data: JSON.stringify(record) });
    expect(store.data.stats.ga3).toEqual({ hits: 1, events: 1 });
    expect(buildUaEntries(store.data.hits).map((e) => [e.details.accountId, e.details.description])).toEqual([['UA-9-9', "event → ['a', 'b', '', ,0]"]]);
  });

  it('lists every line of a POST body to the collection host', () => {
    const h = hit('ga3', 'https://www.google-analytics.com/batch', 'v=1&tid=UA-1-1&t=pageview&dp=/a\nv=1&tid=UA-1-1&t=pageview&dp=/b\n');
    expect(buildUaEntries([h]).map((e) => e.details.description)).toEqual(['pageview → /a', 'pageview → /b']);
  });

  it.each<[string, string, string | undefined, string | undefined]>([
    ['event without label, value or ni', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=event&ec=video&ea=play', "event → ['video', 'play', '', ,0]", "['video', 'play', '', ,0]"],
    ['event with everything', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=event&ec=a&ea=b&el=c&ev=5&ni=1', "event → ['a', 'b', 'c', 5,1]", "['a', 'b', 'c', 5,1]"],
    ['pageview with only dp', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=pageview&dp=%2Fhome', 'pageview → /home', '/home'],
    ['pageview with cd and dp', 'https://www.google-analytics.com/r/collect?v=1&tid=UA-9-9&t=pageview&cd=Home&dp=/home', 'pageview → Home', 'Home'],
    ['pageview with neither', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=pageview', 'pageview → ', ''],
    ['device-log hit on a regional host', 'https://region1.google-analytics.com/j/collect?v=1&t=screenview&cd=Home%20Screen&tid=UA-9-9', 'screenview', undefined],
    ['app host', 'https://analytics.google.com/collect?v=1&tid=UA-5-5&t=timing', 'timing', undefined],
  ])('query hit: %s', (_, url, description, tooltip) => {
    const [entry] = buildUaEntries([queryHit(url)]);
    expect(entry.details.description).toBe(description);
    expect(entry.details.tooltip).toBe(tooltip);
    expect(entry.details.accountId).toMatch(/^UA-/);
  });

  const unmarked = (url: string) => ({ ...queryHit(url), vendorId: undefined });
  it.each([
    ['v=2 without a mark', unmarked('https://www.google-analytics.com/collect?v=2&tid=UA-9-9&t=pageview')],
    ['no v without a mark', unmarked('https://www.google-analytics.com/collect?tid=UA-9-9&t=pageview')],
    ['another host without a mark', unmarked('https://example.com/collect?v=1&tid=UA-9-9&t=pageview')],
    ['a hit of another vendor', hit('snowplow', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=pageview', '', 'GET')],
    ['a URL that does not parse', queryHit('/collect?v=1&tid=UA-9-9')],
    ['an unreadable body without a mark', { ...hit('ga3', 'https://www.google-analytics.com/collect', 'v=1&tid=UA-9-9', 'POST', FORM), vendorId: undefined }],
  ])('does not list %s', (_, h) => {
    expect(buildUaEntries([h])).toEqual([]);
  });

  it('keeps hit positions across the whole list', () => {
    const hits = [queryHit('https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=a'), hit('firebase', 'https://x.example/a'), batchHit('v=1&tid=UA-2-2&t=b')];
    expect(summary(hits)).toEqual([
      [0, 'UA-1-1', 'a'],
      [2, 'UA-2-2', 'b'],
    ]);
  });
});

describe('Universal Analytics view', () => {
  const q = (t: string) => queryHit(`https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=pageview&dp=/${t}`);

  it('lists newest first, starts on the oldest, follows new hits until a row is clicked', async () => {
    const w = await mountView(UniversalAnalytics, [q('a'), q('b')]);
    expect(w.findAll('.report-row').map((r) => r.text())).toEqual(['#2pageview → /bUA-1-1', '#1pageview → /aUA-1-1']);
    expect(w.get('.report-row-selected').text()).toContain('/a');
    expect(w.get('[data-section="raw"]').text()).toContain('/a');

    await w.setProps({ requests: [q('a'), q('b'), q('c')] });
    expect(w.get('.report-row-selected').text()).toContain('/c');

    await w.findAll('.report-row')[2].trigger('click');
    await w.setProps({ requests: [q('a'), q('b'), q('c'), q('d')] });
    expect(w.get('.report-row-selected').text()).toContain('/a');
    expect(w.get('[data-section="raw"] .details-title').text()).toBe('Raw Details');
  });

  it('opens a focused row with Enter as with a click', async () => {
    const w = await mountView(UniversalAnalytics, [q('a'), q('b'), q('c')]);
    const rows = w.findAll('.report-row');
    expect(rows.every((r) => r.attributes('tabindex') === '0')).toBe(true);
    await rows[1].trigger('keydown', { key: 'Enter' });
    expect(w.get('.report-row-selected').text()).toContain('/b');
    expect(w.get('[data-section="raw"]').text()).toContain('/b');
    // auto-follow is off as after a click
    await w.setProps({ requests: [q('a'), q('b'), q('c'), q('d')] });
    expect(w.get('.report-row-selected').text()).toContain('/b');
    await rows[2].trigger('keydown', { key: ' ' });
    expect(w.get('.report-row-selected').text()).toContain('/b');
  });

  it('shows an unreadable hit as a row of its own with the reason and the body in its details', async () => {
    const bad = batchHit('', FORM, 'v=1&tid=UA-1-1&t=pageview');
    const w = await mountView(UniversalAnalytics, [q('a'), bad]);
    const [row] = w.findAll('.report-row');
    expect(row.text()).toBe('#2Unreadable hit');
    expect(row.get('.report-row-text').classes()).toContain('report-unreadable');
    expect(row.get('.report-row-text').attributes('data-tip')).toBe('The body is marked as base64 but is not, so it could not be decoded.');
    await row.trigger('click');
    const raw = w.get('[data-section="raw"]');
    expect(raw.get('[data-test="unreadable"] p').text()).toContain('could not be decoded');
    expect(raw.get('pre').text()).toBe('v=1&tid=UA-1-1&t=pageview');
  });

  it('waits while there is nothing to list', async () => {
    const w = await mountView(UniversalAnalytics, [hit('firebase', 'https://app-measurement.com/a', '{}')]);
    expect(w.find('.waiting-for-hits').exists()).toBe(true);
  });
});
