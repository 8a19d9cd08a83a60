// Report entries of the Adobe Analytics view.
import type { Hit } from '@/types/hit';
import { summarizedKind, type FeedKind } from '../feed';
import { hitBodyText, shownEntry, pairsToMap, parseFormPairs, parseRequestUrl, type ReportEntry } from '../common';

export interface AdobeDetails {
  payload: Record<string, string>;
  accountId: string[];
  description: string[];
  events: string[];
  eVars: [string, string][];
  props: [string, string, string][];
}

export type AdobeEntry = ReportEntry<AdobeDetails>;

const EVAR = /v\d{1,3}$/;
const PROP = /c\d{1,3}$/;

function bodyPairs(hit: Hit): [string, string][] {
  let text: string;
  try {
    text = hitBodyText(hit);
  } catch {
    // not the base64 its content type promises: read it as the form text it may be
    text = hit.request.body ?? '';
  }
  return parseFormPairs(text);
}

/** A prop's shown value: "D=name" stands for the value of another payload entry. */
export function resolveProp(raw: string, payload: Record<string, string>): string {
  if (!raw.startsWith('D=')) return raw;
  const name = raw.slice(2).split('D=')[0];
  return Object.hasOwn(payload, name) ? payload[name] : 'undefined';
}

function entryOf(hit: Hit, index: number): AdobeEntry | null {
  const parsed_request = parseRequestUrl(hit.request?.url);
  if (!parsed_request) return null;
  const at = parsed_request.pathname.indexOf('ss/');
  if (at < 0) return null;
  const accountId = parsed_request.pathname.slice(at + 3).split('/')[0].split(',');
  const pairs = hit.request.method === 'POST' ? bodyPairs(hit) : parseFormPairs(new URL(hit.request.url).search);
  const payload = pairsToMap(pairs);
  const events = payload.events ? payload.events.split(',') : ['NO EVENTS'];
  return {
    index,
    parsed_request,
    details: {
      payload,
      accountId,
      description: events,
      events,
      eVars: pairs.filter(([name]) => EVAR.test(name)).map(([name]) => [name, payload[name]]),
      props: pairs.filter(([name]) => PROP.test(name)).map(([name]) => [name, resolveProp(payload[name], payload), payload[name]]),
    },
  };
}

type Memo = WeakMap<Hit, AdobeEntry | null>;

/** Entries of the Adobe hits of the list, in order; with a memo each hit is decoded once per view. */
export function buildAdobeEntries(requests: readonly Hit[], memo?: Memo): AdobeEntry[] {
  const out: AdobeEntry[] = [];
  requests.forEach((hit, index) => {
    if (hit?.vendorId !== 'adobeanalytics') return;
    let entry = memo?.has(hit) ? memo.get(hit)! : entryOf(hit, index);
    if (entry && entry.index !== index) entry = { ...entry, index };
    memo?.set(hit, entry);
    if (entry) out.push(entry);
  });
  return out;
}

/** The Adobe report's feed. */
export const adobeFeed: FeedKind<AdobeEntry> = summarizedKind(
  'adobeanalytics',
  (hit) => {
    const entry = hit?.vendorId === 'adobeanalytics' ? entryOf(hit, 0) : null;
    return entry ? [entry] : [];
  },
  () => ({}),
  (index, extra, place) => shownEntry(index, extra, place),
);
