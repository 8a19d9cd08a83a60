import { describe, expect, it, vi } from 'vitest';
import { matchVendor } from '@/intake/vendorMatchers';
import { handleProxyEvent, subscribeHitIntake } from '@/intake/intake';
import { freshStats, useMainStore } from '@/stores/main';
import { SAFE_MODE_TOKEN } from '@/settings';
import { infoToast } from '@/services/toast';
import { encodingFor, makeHit, useFakeShell } from './helpers';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

const FB = 'https://app-measurement.com:443/a';
const batch = (...eventCounts: number[]) =>
  JSON.stringify({ bundles: eventCounts.map((n) => ({ events: Array.from({ length: n }, (_, i) => ({ name: `e${i}` })) })) });

describe('vendor_matchers', () => {
  it.each<[string, string, string, string | null]>([
    // url, body, expected vendor
    ['GA collect with tid and v', 'https://example.com/collect?v=1&tid=UA-12345-1&t=pageview', '', 'ga3'],
    ['GA batch on the secure host', 'https://ssl.google-analytics.com/batch', '', 'ga3'],
    ['GA collect on the secure host also matches matcher 1', 'https://ssl.google-analytics.com/collect?v=1&tid=UA-1-1', '', 'ga3'],
    ['GA with an empty tid', 'https://example.com/collect?v=1&tid=', '', null],
    ['GA with tid not starting UA-', 'https://example.com/collect?v=1&tid=G-XYZ', '', null],
    ['GA body, path without collect', 'https://tracker.example.com/hit', 'v=1&t=event&tid=UA-9-9', 'ga3'],
    ['GA body on a doubleclick host', 'https://stats.g.doubleclick.net/hit', 'v=1&tid=UA-9-9', null],
    ['GA body not starting with v=1', 'https://tracker.example.com/hit', 't=event&v=1&tid=UA-9-9', null],
    // the order the universal-analytics library writes, on its default host
    ['GA collect POST, v and tid last', 'https://www.google-analytics.com/collect', 'dp=%2Fhome&dt=Home&v=1&tid=UA-9-9&cid=1&t=pageview', 'ga3'],
    ['GA batch POST, v and tid last', 'https://www.google-analytics.com/batch', 't=event&v=1&tid=UA-9-9\nt=pageview&v=1&tid=UA-9-9', 'ga3'],
    ['GA collect POST of version 2', 'https://www.google-analytics.com/collect', 'dp=%2F&v=2&tid=UA-9-9', null],
    ['GA collect POST without tid', 'https://example.com/collect', 'dp=%2F&v=1', null],
    ['Snowplow GET to a collector of its own', 'https://sp.example.org/i?e=pv&tv=node-4.8.0&url=x', '', 'snowplow'],
    ['Snowplow GET with platform instead of version', 'https://sp.example.org/i?e=se&p=srv', '', 'snowplow'],
    ['a GET to /i with only e', 'https://sp.example.org/i?e=pv', '', null],
    ['a GET to /i with e empty', 'https://sp.example.org/i?e=&tv=1', '', null],
    ['Firebase upload to a host in capitals', 'https://App-Measurement.COM/a', batch(1), 'firebase'],
    ['Firebase upload', FB, batch(1), 'firebase'],
    ['Firebase on a subdomain of another domain', 'https://region1.app-analytics-services.com/a', '', 'firebase'],
    ['Firebase third domain', 'https://app-analytics-services-att.com/a', '', 'firebase'],
    ['Firebase path with more after /a', 'https://app-measurement.com/a/b', '', null],
    ['Firebase path /ab', 'https://app-measurement.com/ab', '', null],
    ['Firebase domain under another TLD', 'https://app-measurement.org/a', '', null],
    ['Adobe image request', 'https://metrics.example.com/b/ss/rsid/1/JS-2.0/s123', '', 'adobeanalytics'],
    ['Adobe wins over GA when both match', 'https://example.com/b/ss/collect?v=1&tid=UA-1-1', '', 'adobeanalytics'],
    ['Snowplow hosted collector', 'https://acme.collector.snplow.net/i?e=pv', '', 'snowplow'],
    ['Snowplow tp2 on the hosted collector', 'https://acme.collector.snplow.net/com.snowplowanalytics.snowplow/tp2', '{}', 'snowplow'],
    ['Snowplow tp2 elsewhere', 'https://sp.example.com/com.snowplowanalytics.snowplow/tp2', '', 'snowplow'],
    ['Snowplow schema in the body', 'https://events.example.com/post', '{"schema":"iglu:com.snowplowanalytics.snowplow/payload_data"}', 'snowplow'],
    ['Snowplow collector host lookalike', 'https://collectorXsnplowXnet.example.com/i', '', null],
    ['unknown vendor', 'https://api.example.com/v2/items', '{"a":1}', null],
    ['port is not part of the host test', 'https://example.com:8443/collect?tid=UA-1&v=1', '', 'ga3'],
  ])('%s', (_name, url, body, vendor) => {
    expect(matchVendor(makeHit(url, body))).toBe(vendor);
  });

  // The capture keeps text/* and JSON bodies as they are and every other body in base64.
  const sent = (url: string, content_type: string, body: string) => {
    const h = makeHit(url, body);
    h.request.content_type = content_type;
    h.request.body_encoding = encodingFor(content_type);
    return h;
  };
  const b64 = (text: string) => btoa(text);
  const FORM = 'application/x-www-form-urlencoded';
  it.each<[string, string, string, string, string | null]>([
    // url, content type, body as stored, expected vendor
    ['UA form POST (stored base64)', 'https://www.google-analytics.com/collect', FORM, b64('v=1&tid=UA-9-9&t=pageview'), 'ga3'],
    ['UA form POST with a charset', 'https://www.google-analytics.com/collect', `${FORM}; charset=UTF-8`, b64('v=1&t=event&tid=UA-9-9'), 'ga3'],
    ['UA text POST (stored as it is)', 'https://www.google-analytics.com/collect', 'text/plain;charset=UTF-8', 'v=1&tid=UA-9-9', 'ga3'],
    ['UA form POST on a doubleclick host', 'https://stats.g.doubleclick.net/collect', FORM, b64('v=1&tid=UA-9-9'), null],
    ['form POST of another kind', 'https://www.google-analytics.com/collect', FORM, b64('a=1&tid=UA-9-9'), null],
    ['form body not in base64 is tested as stored', 'https://tracker.example.com/hit', FORM, 'v=1&tid=UA-9-9', 'ga3'],
    ['Snowplow JSON POST', 'https://events.example.com/post', 'application/json; charset=utf-8', '{"schema":"iglu:com.snowplowanalytics.snowplow/payload_data"}', 'snowplow'],
    ['Snowplow body of a binary type (stored base64)', 'https://events.example.com/post', 'application/octet-stream', b64('{"schema":"iglu:com.snowplowanalytics.snowplow/payload_data"}'), 'snowplow'],
  ])('tests the body as sent: %s', (_name, url, type, body, vendor) => {
    expect(matchVendor(sent(url, type, body))).toBe(vendor);
  });

  it('throws on a URL that is not absolute', () => {
    expect(() => matchVendor(makeHit('/collect?v=1&tid=UA-1'))).toThrow();
  });
});

describe('proxy-event intake', () => {
  const hitEvent = (url: string, body = '') => ({ event_id: 'hit', data: JSON.stringify(makeHit(url, body)) });

  it('stores each recognised hit once with its vendorId and counts it', () => {
    const store = useMainStore();
    handleProxyEvent(store, hitEvent('https://ssl.google-analytics.com/collect?v=1&tid=UA-12345-1'));
    handleProxyEvent(store, hitEvent('https://acme.collector.snplow.net/x/tp2', '{}'));
    handleProxyEvent(store, hitEvent(FB, batch(3, 4)));
    handleProxyEvent(store, hitEvent('https://api.example.com/other'));
    expect(store.data.hits.map((h) => h.vendorId)).toEqual(['ga3', 'snowplow', 'firebase']);
    expect(store.data.hits[2]).toEqual({ ...makeHit(FB, batch(3, 4)), vendorId: 'firebase' });
    const stats = freshStats();
    stats.ga3 = { hits: 1, events: 1 };
    stats.snowplow = { hits: 1, events: 1 };
    stats.firebase = { hits: 1, events: 7 };
    expect(store.data.stats).toEqual(stats);
  });

  it.each([
    ['a body that is not JSON', 'not json'],
    ['no bundles list', '{"batch":[]}'],
  ])('stores but does not count a Firebase hit with %s', (_n, body) => {
    const store = useMainStore();
    handleProxyEvent(store, hitEvent(FB, body));
    expect(store.data.hits).toHaveLength(1);
    expect(store.data.stats).toEqual(freshStats());
  });

  it('counts a bundle without events as 0', () => {
    const store = useMainStore();
    handleProxyEvent(store, hitEvent(FB, JSON.stringify({ bundles: [{}, { events: [{}, {}] }] })));
    expect(store.data.stats.firebase).toEqual({ hits: 1, events: 2 });
  });

  it.each([
    ['data that is not JSON', { event_id: 'hit', data: '{broken' }],
    ['a relative URL', hitEvent('/collect?v=1&tid=UA-1')],
    ['a hit without request', { event_id: 'hit', data: '{}' }],
  ])('logs and drops %s, keeping the other hits', (_n, event) => {
    const store = useMainStore();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    handleProxyEvent(store, hitEvent(FB, batch(1)));
    handleProxyEvent(store, event);
    expect(error).toHaveBeenCalledWith('ERROR', expect.anything());
    expect(store.data.hits).toHaveLength(1);
    error.mockRestore();
  });

  it('"started" keeps the port as text, enables the proxy and sends the safe-mode setting with the key', async () => {
    const store = useMainStore();
    const fetch = vi.fn(async () => new Response(null));
    vi.stubGlobal('fetch', fetch);
    store.settings.safe_mode = false;
    handleProxyEvent(store, { event_id: 'started', data: '{"port":"7778"}' });
    // The proxy starts in safe mode: that is its state until it confirms the user's setting.
    expect(store.proxy).toMatchObject({ port: '7778', enabled: true, safe_mode: true });
    await vi.waitFor(() => expect(store.proxy.safe_mode).toBe(false));
    expect(fetch.mock.calls).toEqual([
      [`http://127.0.0.1:7778/dta/${SAFE_MODE_TOKEN}/safe-mode/off`, { mode: 'cors', headers: { 'X-Orvalis-Control': 'fake-control-key' } }],
    ]);
    expect(infoToast).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it.each(['{}', '{"port":""}'])('"started" with %s shows the no-port notice and leaves the proxy disabled', (data) => {
    const store = useMainStore();
    const fetch = vi.fn(async () => new Response(null));
    vi.stubGlobal('fetch', fetch);
    vi.mocked(infoToast).mockClear();
    handleProxyEvent(store, { event_id: 'started', data });
    expect(infoToast).toHaveBeenCalledWith('Something went wrong while starting up the proxy, ports not available!', 5000, { theme: 'colored' });
    expect(store.proxy).toMatchObject({ enabled: false, port: null });
    expect(fetch).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it('ignores other event ids', () => {
    const store = useMainStore();
    handleProxyEvent(store, { event_id: 'stopped', data: '{}' });
    expect(store.data.hits).toEqual([]);
    expect(store.proxy.enabled).toBe(false);
  });

  it('subscribes once: a new subscription ends the previous one', async () => {
    const fake = useFakeShell();
    const store = useMainStore();
    await subscribeHitIntake(store);
    await subscribeHitIntake(store);
    expect(fake.listenerCount('proxy-event')).toBe(1);
    fake.emitEvent('proxy-event', hitEvent('https://example.com/collect?v=1&tid=UA-1'));
    expect(store.data.hits).toHaveLength(1);
    await store.proxy.ps!();
    expect(fake.listenerCount('proxy-event')).toBe(0);
  });
});
