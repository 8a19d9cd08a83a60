// Report entries of the Snowplow view: every event of a tracker-protocol hit, with its decoded entities.
import type { Hit } from '@/types/hit';
import { summarizedKind, type FeedKind } from '../feed';
import { sharedText } from '@/services/shared';
import { base64UrlToText, shownEntry, isRecord, list, parseRequestUrl, type ReportEntry } from '../common';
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
  /** Entities that were sent but could not be read. */
  entityErrors: EntityError[];
}

export interface EntityError {
  field: string;
  kind: 'context' | 'event';
  reason: string;
}

export type SnowplowEntry = ReportEntry<SnowplowDetails>;

/** A self-describing JSON decoded from an entity field; throws with the reason when it is not one. */
function json(decode: () => string): SelfDescribing {
  const value: unknown = JSON.parse(decode());
  if (!isRecord(value)) throw new Error('not a JSON object');
  return value;
}

/** The text between the first and second "/" of an Iglu URI (the schema name). */
export function schemaName(uri: unknown): string {
  return typeof uri === 'string' ? (uri.split('/')[1] ?? '') : '';
}

// "cx" and "ue_px" are base64url. "co" and "ue_pr" are JSON texts: the query of a GET hit has
// been form-decoded already and a POST body carries them as they are, so a "%" in them is data.
const ENTITY_FIELDS: [string, 'context' | 'event', (text: string) => string][] = [
  ['cx', 'context', base64UrlToText],
  ['co', 'context', (text) => text],
  ['ue_px', 'event', base64UrlToText],
  ['ue_pr', 'event', (text) => text],
];
// The payload table leaves them out: the entity tables show them decoded.
const ENCODED_FIELDS: ReadonlySet<string> = new Set(ENTITY_FIELDS.map(([field]) => field));

function decodeEntities(events: Record<string, unknown>[]): Pick<SnowplowDetails, 'entities' | 'entityErrors'> {
  const entities: SnowplowDetails['entities'] = {};
  const entityErrors: EntityError[] = [];
  for (const e of events) {
    for (const [field, key, decode] of ENTITY_FIELDS) {
      const text = e[field];
      if (typeof text !== 'string') continue;
      try {
        entities[key] = json(() => decode(text));
      } catch (error) {
        entityErrors.push({ field, kind: key, reason: error instanceof Error ? error.message : String(error) });
      }
    }
  }
  return { entities, entityErrors };
}

/**
 * The tracker payload of a hit: a POST body's JSON, or for a GET hit its query as the one event
 * of the payload's data list.
 */
function payloadOf(hit: Hit, search: Record<string, string>): Record<string, unknown> | undefined {
  const body = hit.request?.body;
  if (hit.request?.method === 'GET' || typeof body !== 'string' || body.trim() === '') {
    return Object.keys(search).length > 0 ? { data: [search] } : undefined;
  }
  try {
    const value: unknown = JSON.parse(body);
    return isRecord(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

/** A percent-encoded text decoded where its escapes are UTF-8; a bad escape stays as it is. */
export function decodePercent(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text.replace(/(%[0-9A-Fa-f]{2})+/g, (run) => {
      try {
        return decodeURIComponent(run);
      } catch {
        return run;
      }
    });
  }
}

// One event of a hit's payload: its own text, account, fields and entities.
function eventDetails(event: Record<string, unknown> | undefined, payload: Record<string, unknown> | undefined): SnowplowDetails {
  let description = event ? String(snowplow_event_types.get(event.e as string) ?? event.e ?? '') : '(not set)';
  let tooltip = description;
  if (event?.e === 'pv' && typeof event.url === 'string') {
    try {
      // shown as the page had it, not in the URL parser's escapes
      const path = decodePercent(new URL(event.url).pathname);
      description += ` → ${path}`;
      tooltip = path;
    } catch {
      // not an absolute URL: the event type alone
    }
  }
  const { entities, entityErrors } = decodeEntities(event ? [event] : []);
  if (entities.event) {
    const inner = isRecord(entities.event.data) ? entities.event.data.schema : undefined;
    description = `${schemaName(entities.event.schema)} → ${schemaName(inner)}`;
  }
  // The event as the one event of its payload, so every event of a batch is an entry of its own.
  const own = payload && event ? { ...payload, data: [event] } : payload;
  return { payload: own, accountId: event?.aid, description, tooltip, entities, entityErrors };
}

function entriesOf(hit: Hit, index: number): SnowplowEntry[] {
  const parsed_request = parseRequestUrl(hit?.request?.url);
  // Every hit the intake took as Snowplow is listed (GET hits to the collector as well), and
  // tracker-protocol POSTs whatever their mark.
  if (!parsed_request || (hit.vendorId !== 'snowplow' && !parsed_request.pathname.endsWith('/tp2'))) return [];
  const payload = payloadOf(hit, parsed_request.search);
  const events = list(payload?.data).filter(isRecord);
  if (events.length === 0) return [{ index, parsed_request, details: eventDetails(undefined, payload) }];
  return events.map((event) => ({ index, parsed_request, details: eventDetails(event, payload) }));
}

type Memo = WeakMap<Hit, SnowplowEntry[]>;

/** Entries of the whole hit list, in order (one per event); with a memo each hit is decoded once per view. */
export function buildSnowplowEntries(requests: readonly Hit[], memo?: Memo): SnowplowEntry[] {
  const out: SnowplowEntry[] = [];
  requests.forEach((hit, index) => {
    let entries = memo?.get(hit) ?? entriesOf(hit, index);
    if (entries.length > 0 && entries[0].index !== index) entries = entries.map((e) => ({ ...e, index }));
    memo?.set(hit, entries);
    out.push(...entries);
  });
  return out;
}

/** An entry of the Snowplow list: what its selector and the schema fetch read, the rest decoded when shown. */
export type SnowplowListEntry = SnowplowEntry & { account: string; contextUris: string[] };

/** The Snowplow report's feed: an entry per event of a hit. */
export const snowplowFeed: FeedKind<SnowplowListEntry> = summarizedKind(
  'snowplow',
  (hit) => entriesOf(hit, 0),
  (entry) => ({
    account: entry.details.accountId === undefined || entry.details.accountId === null ? '' : sharedText(String(entry.details.accountId)),
    contextUris: contextEntities(entry).flatMap((entity) => (typeof entity.schema === 'string' ? [sharedText(entity.schema)] : [])),
  }),
  (index, extra, place) => shownEntry(index, extra, place),
);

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
