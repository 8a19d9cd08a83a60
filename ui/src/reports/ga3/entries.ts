// Report entries of the Universal Analytics view.
import settings, { GA_BATCH_HOST } from '@/settings';
import type { Hit } from '@/types/hit';
import { summarizedKind, type FeedKind } from '../feed';
import { bodyExcerpt, hitBodyText, shownEntry, parseForm, parseRequestUrl, type ParsedRequest, type ReportEntry, type Unreadable } from '../common';

export interface UaDetails {
  payload: Record<string, string>;
  accountId: string | undefined;
  description: string | undefined;
  tooltip?: string;
  unreadable?: Unreadable;
}

export type UaEntry = ReportEntry<UaDetails>;

// The collection domain and the app host among the analytics hosts shared with the proxy.
const GA_COLLECT_DOMAIN: string = settings.analytics_hosts[3];
const GA_APP_HOST: string = settings.analytics_hosts[4];

/**
 * Hits of a batch body, one per piece between "%", "@" and line feeds; empty pieces (a body
 * ending in a line feed) are no hits. A "%" followed by two hex digits is a percent escape of a
 * value unless a parameter name and "=" follow it: "%ea=play" starts the hit "ea=play".
 */
export function splitBatch(text: string): string[] {
  return text.split(/\r?\n|@|%(?![0-9A-Fa-f]{2})|%(?=[a-z_][a-z0-9_]*=)/).filter((piece) => piece.trim() !== '');
}

function describe(payload: Record<string, string>): Pick<UaDetails, 'description' | 'tooltip'> {
  const p = (name: string) => (Object.hasOwn(payload, name) ? payload[name] : undefined);
  if (p('t') === 'event') {
    const bracket = `['${p('ec') ?? ''}', '${p('ea') ?? ''}', '${p('el') ?? ''}', ${p('ev') ?? ''},${p('ni') ?? 0}]`;
    return { description: `event → ${bracket}`, tooltip: bracket };
  }
  if (p('t') === 'pageview') {
    const page = p('cd') || p('dp') || '';
    return { description: `pageview → ${page}`, tooltip: page };
  }
  return { description: p('t') };
}

function entry(index: number, parsed_request: ParsedRequest, payload: Record<string, string>, described: boolean): UaEntry {
  const text = described ? describe(payload) : { description: payload.t };
  return { index, parsed_request, details: { payload, accountId: payload.tid, ...text } };
}

const UNREADABLE_HIT = 'Unreadable hit';

function unreadable(index: number, parsed_request: ParsedRequest, hit: Hit, reason: string): UaEntry {
  return {
    index,
    parsed_request,
    details: { payload: {}, accountId: undefined, description: UNREADABLE_HIT, tooltip: reason, unreadable: { reason, body: bodyExcerpt(hit.request.body) } },
  };
}

function entriesOf(hit: Hit, index: number): UaEntry[] {
  const parsed_request: ParsedRequest | null = parseRequestUrl(hit?.request?.url);
  if (!parsed_request) return [];
  // Every hit the intake (or the device-log reader) marked as Universal Analytics is listed;
  // hits without a mark are judged by their host.
  const marked = hit.vendorId === 'ga3';
  if (hit.vendorId !== undefined && !marked) return [];
  const { origin, hostname, search } = parsed_request;
  const onBatchHost = GA_BATCH_HOST !== '' && hostname.includes(GA_BATCH_HOST);
  let text: string;
  try {
    text = hitBodyText(hit);
  } catch {
    return marked || onBatchHost ? [unreadable(index, parsed_request, hit, 'The body is marked as base64 but is not, so it could not be decoded.')] : [];
  }
  const hasBody = text.trim() !== '';
  // The batch host's POST bodies are batches; its GET hits carry their parameters in the query.
  if (onBatchHost && hasBody) {
    const pieces = splitBatch(text);
    if (pieces.length === 0) return [unreadable(index, parsed_request, hit, 'The batch holds no hit.')];
    return pieces.map((piece) => entry(index, parsed_request, parseForm(piece), false));
  }
  const gaHost = onBatchHost || origin.includes(GA_COLLECT_DOMAIN) || origin.includes(GA_APP_HOST);
  if (search.v === '1' && (marked || gaHost)) return [entry(index, parsed_request, search, true)];
  if (!marked) return [];
  if (!hasBody) return [entry(index, parsed_request, search, true)];
  // parameters in a POST body: one hit, or one per line
  return text
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => entry(index, parsed_request, parseForm(line), true));
}

type Memo = WeakMap<Hit, UaEntry[]>;

/** Entries of the whole hit list, in order; with a memo each hit is decoded once per view. */
export function buildUaEntries(requests: readonly Hit[], memo?: Memo): UaEntry[] {
  const out: UaEntry[] = [];
  requests.forEach((hit, index) => {
    let entries = memo?.get(hit);
    if (!entries || (entries.length > 0 && entries[0].index !== index)) {
      entries = entries ? entries.map((e) => ({ ...e, index })) : entriesOf(hit, index);
      memo?.set(hit, entries);
    }
    out.push(...entries);
  });
  return out;
}

/** The Universal Analytics report's feed. */
export const uaFeed: FeedKind<UaEntry> = summarizedKind(
  'ga3',
  (hit) => entriesOf(hit, 0),
  () => ({}),
  (index, extra, place) => shownEntry(index, extra, place),
);
