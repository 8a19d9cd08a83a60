// Report entries of the Snowplow view: tracker-protocol POST hits with their decoded entities.
import type { Hit } from '@/types/hit';
import { base64UrlToText, isRecord, list, parseRequestUrl, type ReportEntry } from '../common';
import { snowplow_event_types, snowplow_field_labels } from './tables';

/** A self-describing JSON: an Iglu schema URI and its data. */
export interface SelfDescribing {
  schema?: unknown;
  data?: unknown;
}

export interface SnowplowDetails {
  payload: Record<string, unknown> | undefined;
  accountId: unknown;
  description: string;
  tooltip: string;
  entities: { context?: SelfDescribing; event?: SelfDescribing };
}

export type SnowplowEntry = ReportEntry<SnowplowDetails>;

const ENCODED_FIELDS = new Set(['cx', 'ue_px', 'co', 'ue_pr']);

function json(decode: () => string): SelfDescribing | undefined {
  try {
    const value: unknown = JSON.parse(decode());
    return isRecord(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

/** The text between the first and second "/" of an Iglu URI (the schema name). */
export function schemaName(uri: unknown): string {
  return typeof uri === 'string' ? (uri.split('/')[1] ?? '') : '';
}

function decodeEntities(events: Record<string, unknown>[]): SnowplowDetails['entities'] {
  const entities: SnowplowDetails['entities'] = {};
  const put = (key: 'context' | 'event', value: SelfDescribing | undefined) => {
    if (value) entities[key] = value;
  };
  for (const e of events) {
    if (typeof e.cx === 'string') put('context', json(() => base64UrlToText(e.cx as string)));
    if (typeof e.co === 'string') put('context', json(() => decodeURIComponent(e.co as string)));
    if (typeof e.ue_px === 'string') put('event', json(() => base64UrlToText(e.ue_px as string)));
    if (typeof e.ue_pr === 'string') put('event', json(() => decodeURIComponent(e.ue_pr as string)));
  }
  return entities;
}

function entryOf(hit: Hit, index: number): SnowplowEntry | null {
  const parsed_request = parseRequestUrl(hit?.request?.url);
  if (!parsed_request || !parsed_request.pathname.endsWith('/tp2')) return null;
  let payload: Record<string, unknown> | undefined;
  try {
    const body: unknown = JSON.parse(hit.request.body);
    payload = isRecord(body) ? body : undefined;
  } catch {
    payload = undefined;
  }
  const events = list(payload?.data).filter(isRecord);
  const first = events[0];
  let description = first ? String(snowplow_event_types.get(first.e as string) ?? first.e ?? '') : '(not set)';
  let tooltip = description;
  if (first?.e === 'pv' && typeof first.url === 'string') {
    try {
      const path = new URL(first.url).pathname;
      description += ` → ${path}`;
      tooltip = path;
    } catch {
      // not an absolute URL: the event type alone
    }
  }
  const entities = decodeEntities(events);
  if (entities.event) {
    const inner = isRecord(entities.event.data) ? entities.event.data.schema : undefined;
    description = `${schemaName(entities.event.schema)} → ${schemaName(inner)}`;
  }
  return { index, parsed_request, details: { payload, accountId: first?.aid, description, tooltip, entities } };
}

type Memo = WeakMap<Hit, SnowplowEntry | null>;

/** Entries of the whole hit list, in order; with a memo each hit is decoded once per view. */
export function buildSnowplowEntries(requests: readonly Hit[], memo?: Memo): SnowplowEntry[] {
  const out: SnowplowEntry[] = [];
  requests.forEach((hit, index) => {
    let entry = memo?.has(hit) ? memo.get(hit)! : entryOf(hit, index);
    if (entry && entry.index !== index) entry = { ...entry, index };
    memo?.set(hit, entry);
    if (entry) out.push(entry);
  });
  return out;
}

/** The context entities of an entry (the self-describing JSONs in its context's data). */
export function contextEntities(entry: SnowplowEntry): SelfDescribing[] {
  return list(entry.details.entities.context?.data).filter(isRecord);
}

/** Rows of the payload table: the first event's fields but the encoded entities. */
export function payloadRows(entry: SnowplowEntry): [string, unknown, string][] {
  const first = list(entry.details.payload?.data).find(isRecord);
  if (!first) return [];
  return Object.entries(first)
    .filter(([name]) => !ENCODED_FIELDS.has(name))
    .map(([name, value]) => [`&${name}`, value, snowplow_field_labels.get(name) ?? name]);
}
