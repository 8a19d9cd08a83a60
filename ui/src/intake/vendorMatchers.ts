import { FIREBASE_DOMAINS, GA_BATCH_HOST, SNOWPLOW_HOSTED_DOMAIN } from '@/settings';
import { hitBodyText } from '@/reports/common';
import type { Hit, VendorId } from '@/types/hit';

/** Empty tests are left out; a matcher accepts a hit when all its tests pass. */
export interface Matcher {
  host?: string;
  pathname?: string;
  qs?: Record<string, string>;
  postData?: string;
  /** Form parameters that one line of the body must hold, each matching its pattern. */
  form?: Record<string, string>;
}

const escapeDots = (s: string) => s.replace(/\./g, '\\.');
const firebaseDomains = FIREBASE_DOMAINS.map((d) => escapeDots(d.replace(/\.com$/, ''))).join('|');

// Tried in this order, vendor by vendor and matcher by matcher; the first that accepts wins.
export const vendor_matchers: ReadonlyArray<{ id: VendorId; matchers: Matcher[] }> = [
  { id: 'adobeanalytics', matchers: [{ pathname: '\\/b\\/ss\\/' }] },
  { id: 'firebase', matchers: [{ host: `.*(${firebaseDomains})\\.com`, pathname: '^\\/a$' }] },
  {
    id: 'ga3',
    matchers: [
      { pathname: '.*collect.*', qs: { tid: '^UA-', v: '1' } },
      { host: '^((?!(doubleclick)).)*$', postData: '^v=1.*(&tid=UA-)' },
      // the batch host, whose bodies the report splits (config/settings.json)
      ...(GA_BATCH_HOST ? [{ host: escapeDots(GA_BATCH_HOST), pathname: 'batch|collect' }] : []),
      // the standard endpoints on any host, parameters in any order (the trackers put v and tid
      // after the hit's own fields)
      { host: '^((?!(doubleclick)).)*$', pathname: 'collect|batch', form: { v: '^1$', tid: '^UA-' } },
    ],
  },
  {
    id: 'snowplow',
    matchers: [
      { host: `collector\\.${escapeDots(SNOWPLOW_HOSTED_DOMAIN)}` },
      { pathname: '.*tp2$' },
      { postData: '.*schema.*snowplowanalytics.*' },
      // GET hits to a collector of the user's own: the tracker protocol's event type and its
      // tracker version or platform
      { pathname: '\\/i$', qs: { e: '.', tv: '.' } },
      { pathname: '\\/i$', qs: { e: '.', p: '.' } },
    ],
  },
];

const compiled = new Map<string, RegExp>();
function re(pattern: string): RegExp {
  let r = compiled.get(pattern);
  // A leading ".*" changes nothing in an unanchored test, but makes the engine scan the rest of
  // the text from every position: seconds for a body of a few hundred kilobytes.
  if (!r) compiled.set(pattern, (r = new RegExp(pattern.startsWith('.*') ? pattern.slice(2) : pattern)));
  return r;
}

function accepts(m: Matcher, url: URL, body: () => string): boolean {
  if (m.host && !re(m.host).test(url.hostname)) return false;
  if (m.pathname && !re(m.pathname).test(url.pathname)) return false;
  for (const [name, pattern] of Object.entries(m.qs ?? {})) {
    const value = url.searchParams.get(name);
    if (!value || !re(pattern).test(value)) return false;
  }
  if (m.postData && !re(m.postData).test(body())) return false;
  if (m.form && !body().split(/\r?\n/).some((line) => formHolds(line, m.form!))) return false;
  return true;
}

function formHolds(line: string, tests: Record<string, string>): boolean {
  const form = new URLSearchParams(line);
  return Object.entries(tests).every(([name, pattern]) => {
    const value = form.get(name);
    return value !== null && re(pattern).test(value);
  });
}

// Body tests read the body as it was sent: the capture keeps form and other non-text bodies in
// base64. A body that is not the base64 its record promises is tested as stored.
function bodyText(hit: Hit): string {
  try {
    return hitBodyText(hit);
  } catch {
    return hit.request.body;
  }
}

/** The vendor of a hit, or null when no matcher accepts it; throws when the URL is not absolute. */
export function matchVendor(hit: Hit): VendorId | null {
  const url = new URL(hit.request.url);
  // decoded once, and only when a body pattern is reached
  let text: string | undefined;
  const body = () => (text ??= bodyText(hit));
  for (const vendor of vendor_matchers) {
    if (vendor.matchers.some((m) => accepts(m, url, body))) return vendor.id;
  }
  return null;
}
