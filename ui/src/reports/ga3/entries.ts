// Report entries of the Universal Analytics view.
import settings, { GA_SECURE_COLLECT_HOST } from '@/settings';
import type { Hit } from '@/types/hit';
import { hitBodyText, parseForm, parseRequestUrl, type ParsedRequest, type ReportEntry } from '../common';

export interface UaDetails {
  payload: Record<string, string>;
  accountId: string | undefined;
  description: string | undefined;
  tooltip?: string;
}

export type UaEntry = ReportEntry<UaDetails>;

// The collection domain and the app host among the analytics hosts shared with the proxy.
const GA_COLLECT_DOMAIN: string = settings.analytics_hosts[3];
const GA_APP_HOST: string = settings.analytics_hosts[4];

/**
 * Hits of a batch body. A "%" that starts a percent escape belongs to its value: splitting there
 * would cut every encoded value apart.
 */
export function splitBatch(text: string): string[] {
  return text.split(/\n|@|%(?![0-9A-Fa-f]{2})/);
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

function entriesOf(hit: Hit, index: number): UaEntry[] {
  const parsed_request: ParsedRequest | null = parseRequestUrl(hit?.request?.url);
  if (!parsed_request) return [];
  if (parsed_request.hostname.includes(GA_SECURE_COLLECT_HOST)) {
    let text: string;
    try {
      text = hitBodyText(hit);
    } catch {
      return [];
    }
    return splitBatch(text).map((piece) => {
      const payload = parseForm(piece);
      return { index, parsed_request, details: { payload, accountId: payload.tid, description: payload.t } };
    });
  }
  const { origin, search } = parsed_request;
  if ((origin.includes(GA_COLLECT_DOMAIN) || origin.includes(GA_APP_HOST)) && search.v === '1') {
    return [{ index, parsed_request, details: { payload: search, accountId: search.tid, ...describe(search) } }];
  }
  return [];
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
