// Property tests: whatever shape a hit record arrives in (fields missing or of another type, huge
// strings, bodies that are not base64 or not JSON), the intake stores or drops it without
// throwing, every report's entry builder lists it without throwing, and the views render it.
import { describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import { createPinia, setActivePinia } from 'pinia';
import { handleProxyEvent } from '@/intake/intake';
import { matchVendor } from '@/intake/vendorMatchers';
import { useMainStore } from '@/stores/main';
import { buildAdobeEntries } from '@/reports/adobe/entries';
import { buildFirebaseEntries, UNREADABLE_UPLOAD } from '@/reports/firebase/entries';
import { buildUaEntries } from '@/reports/ga3/entries';
import { buildSnowplowEntries } from '@/reports/snowplow/entries';
import AdobeAnalytics from '@/reports/adobe/AdobeAnalytics.vue';
import Firebase from '@/reports/firebase/Firebase.vue';
import UniversalAnalytics from '@/reports/ga3/UniversalAnalytics.vue';
import SnowPlow from '@/reports/snowplow/SnowPlow.vue';
import type { Hit } from '@/types/hit';
import { mountView } from './reports/support';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

// URLs each vendor's matcher and report look at, and some that no one does.
const urls = fc.oneof(
  fc.constantFrom(
    'https://app-measurement.com:443/a',
    'https://region1.app-measurement.com/a',
    'https://ssl.google-analytics.com/collect?v=1&tid=UA-1-1&t=pageview',
    'https://ssl.google-analytics.com/batch',
    'https://www.google-analytics.com/collect',
    'https://metrics.example.com/b/ss/rsid/1/JS-2.0/s123?pageName=%E0%A4',
    'https://acme.collector.snplow.net/com.snowplowanalytics.snowplow/tp2',
    'https://acme.collector.snplow.net/i?e=pv&cx=%%%',
    '/collect?v=1',
    'not a url',
    '',
  ),
  fc.webUrl({ withQueryParameters: true }),
);
const snowplowBody = fc
  .record({ schema: fc.oneof(fc.constant('iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4'), fc.jsonValue()), data: fc.jsonValue() })
  .map((v) => JSON.stringify(v));
const firebaseBody = fc
  .record({ bundles: fc.oneof(fc.array(fc.record({ events: fc.jsonValue(), user_attributes: fc.jsonValue() }), { maxLength: 3 }), fc.jsonValue()) }, { requiredKeys: [] })
  .map((v) => JSON.stringify(v));
const bodies = fc.oneof(
  fc.string(),
  fc.string({ unit: 'grapheme' }),
  fc.constantFrom('v=1&tid=UA-9-9&t=event', 'v=1&tid=UA-9-9\nv=1&tid=UA-9-9&t=x', '!!not base64!!', 'e30=', '{"bundles":', '%E0%A4%A'),
  fc.string({ minLength: 1, maxLength: 3 }).map((s) => s.repeat(70_000)),
  snowplowBody,
  firebaseBody,
  fc.jsonValue(),
);
const contentTypes = fc.oneof(
  fc.constantFrom('text/plain', 'application/json', 'application/x-www-form-urlencoded', 'application/octet-stream', ''),
  fc.jsonValue(),
);
// A record as the native side might send it, or anything else in its place.
const maybe = <T>(a: fc.Arbitrary<T>) => fc.oneof({ weight: 4, arbitrary: a as fc.Arbitrary<unknown> }, { weight: 1, arbitrary: fc.jsonValue() });
const hitShapes = fc.oneof(
  { weight: 6, arbitrary: fc.record(
    {
      request: maybe(fc.record(
        { body: maybe(bodies), body_encoding: maybe(fc.constantFrom('text', 'base64', 'batch')), body_length: maybe(fc.nat()), content_type: contentTypes, headers: fc.jsonValue(), method: maybe(fc.constantFrom('GET', 'POST')), url: maybe(urls) },
        { requiredKeys: [] },
      )),
      requestId: maybe(fc.nat()),
      response: fc.jsonValue(),
      timeStamp: maybe(fc.oneof(fc.nat(), fc.string())),
      vendorId: fc.constantFrom(undefined, 'firebase', 'ga3', 'snowplow', 'adobeanalytics', 'other'),
    },
    { requiredKeys: [] },
  ) },
  { weight: 1, arbitrary: fc.jsonValue() },
);
const asHits = (shapes: unknown[]) => shapes as Hit[];

describe('hit properties', () => {
  it('the intake stores a hit of any shape with its vendor, or drops it, and never throws', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    fc.assert(
      fc.property(hitShapes, (shape) => {
        setActivePinia(createPinia());
        const store = useMainStore();
        const before = store.data.hits.length;
        const text = JSON.stringify(shape) ?? 'undefined';
        expect(() => handleProxyEvent(store, { event_id: 'hit', data: text })).not.toThrow();
        const added = store.data.hits.length - before;
        expect(added === 0 || added === 1).toBe(true);
        if (added === 1) {
          const stored = store.data.hits[store.data.hits.length - 1];
          expect(stored.vendorId).toBe(matchVendor(JSON.parse(text)));
        }
      }),
      { numRuns: 200 },
    );
    log.mockRestore();
  });

  it('every report lists hits of any shape without throwing, each entry pointing at its hit', () => {
    fc.assert(
      fc.property(fc.array(hitShapes, { maxLength: 6 }), fc.constantFrom('ios', 'android'), (shapes, platform) => {
        const hits = asHits(shapes);
        for (const entries of [buildUaEntries(hits), buildAdobeEntries(hits), buildSnowplowEntries(hits), buildFirebaseEntries(hits, platform)]) {
          for (const e of entries) expect(e.index >= 0 && e.index < hits.length).toBe(true);
        }
      }),
      { numRuns: 300 },
    );
  });

  it('a marked hit the report cannot read is one Unreadable row', () => {
    fc.assert(
      fc.property(fc.string().filter((s) => s.trim() !== '' && !/^\s*[[{]/.test(s)), (body) => {
        // Firebase: a body that is not JSON.
        const fb = { request: { body, body_length: body.length, content_type: '', headers: [], method: 'POST', url: 'https://app-measurement.com/a' }, requestId: 1, response: { headers: [], status: 200 }, timeStamp: 1, vendorId: 'firebase' };
        let isJson = true;
        try {
          JSON.parse(body);
        } catch {
          isJson = false;
        }
        if (!isJson) {
          const entries = buildFirebaseEntries([fb as Hit], 'ios');
          expect(entries).toHaveLength(1);
          expect(entries[0].detail.unreadable?.body).toBe(body);
        }
        // Universal Analytics: a body the record says is base64 that is not base64.
        const bad = `${body}!`;
        const ua = { ...fb, request: { ...fb.request, body: bad, body_encoding: 'base64', content_type: 'application/x-www-form-urlencoded', url: 'https://www.google-analytics.com/collect' }, vendorId: 'ga3' };
        const rows = buildUaEntries([ua as Hit]);
        expect(rows).toHaveLength(1);
        expect(rows[0].details.description).toBe('Unreadable hit');
      }),
      { numRuns: 200 },
    );
    expect(UNREADABLE_UPLOAD).toBe('Unreadable upload');
  });

  it('the report views render hits of any shape', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(hitShapes, { minLength: 1, maxLength: 4 }), async (shapes) => {
        const hits = asHits(shapes.filter((s) => typeof s === 'object' && s !== null));
        for (const view of [UniversalAnalytics, AdobeAnalytics, SnowPlow, Firebase]) {
          const w = await mountView(view, hits);
          expect(typeof w.html()).toBe('string');
          w.unmount();
        }
      }),
      { numRuns: 25 },
    );
  });
});
