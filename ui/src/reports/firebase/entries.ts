// Report entries of the Firebase view: one per bundle of every upload batch.
import { FIREBASE_DOMAINS } from '@/settings';
import type { Hit } from '@/types/hit';
import { DecodedEntry, summarizedKind, type DecodingPlace, type FeedKind } from '../feed';
import { sharedText } from '@/services/shared';
import { bodyExcerpt, isRecord, list, pairsToMap, setKey, type Unreadable } from '../common';
import { parseExact, signed64, stringifyExact } from '../exactJson';
import {
  firebase_dictionary,
  firebase_display_names,
  firebase_error_codes,
  firebase_standard_ecommerce_events,
} from './tables';

export type ValueMap = Record<string, unknown>;

export interface FirebaseEvent {
  name: string;
  event_parameters: ValueMap;
  ecommerce_data: { items: ValueMap[]; promotions: ValueMap[] };
}

export interface FirebaseDetail {
  origin: string;
  pathname: string;
  accountId: unknown;
  events: FirebaseEvent[];
  shared_payload: ValueMap;
  user_properties: ValueMap;
  audience_memberships: unknown;
  /** An upload the report could not read: one entry without events says so. */
  unreadable?: Unreadable;
}

export interface FirebaseEntry {
  index: number;
  detail: FirebaseDetail;
}

const VALUE_FIELDS = ['string_value', 'int_value', 'float_value', 'double_value'] as const;
const PROMOTION_PARAMS = ['creative_name', 'creative_slot', 'promotion_id', 'promotion_name'];

/**
 * The value the parameter carries: the first field present other than empty text, else the
 * empty text when that was sent, else null. A 0 is a value like any other; `int_value` is read
 * as the signed 64-bit number the app sent.
 */
export function paramValue(param: Record<string, unknown>): unknown {
  for (const field of VALUE_FIELDS) {
    const v = param[field];
    if (v !== undefined && v !== null && v !== '') return field === 'int_value' ? signed64(v) : v;
  }
  return param.string_value === '' ? '' : null;
}

function valueMap(params: unknown[]): ValueMap {
  const map: ValueMap = {};
  for (const p of params) if (isRecord(p)) setKey(map, String(p.name ?? ''), paramValue(p));
  return map;
}

// Captured batches nest item parameters under `items`; device-log dumps under `parameters`.
function itemMaps(param: Record<string, unknown> | undefined, platform: string): ValueMap[] {
  if (!param) return [];
  const elements = platform === 'ios' ? list(param.items) : list(param.parameters);
  return elements.map((element) => valueMap(isRecord(element) ? list(element.parameters) : []));
}

function eventEntry(event: unknown, platform: string): FirebaseEvent {
  const e = isRecord(event) ? event : {};
  const params = list(e.parameters).filter(isRecord);
  const event_parameters = valueMap(params);
  const items = itemMaps(params.find((p) => p.name === 'items'), platform);
  const promotion: ValueMap = {};
  for (const p of params) if (PROMOTION_PARAMS.includes(p.name as string)) setKey(promotion, p.name as string, paramValue(p));
  return {
    name: String(e.name ?? ''),
    event_parameters,
    ecommerce_data: { items, promotions: Object.keys(promotion).length > 0 ? [promotion] : [] },
  };
}

// Device-log dumps write numeric texts as numbers, so a number counts as a property's text too.
function propertyValue(p: Record<string, unknown>): unknown {
  const s = p.string_value;
  if ((typeof s === 'string' && s !== '') || typeof s === 'number' || typeof s === 'bigint') return s;
  return p.int_value === undefined || p.int_value === null ? s : signed64(p.int_value);
}

function bundleDetail(bundle: Record<string, unknown>, origin: string, pathname: string, platform: string): FirebaseDetail {
  const { events, user_properties, audience_memberships, ...shared_payload } = bundle;
  const props: ValueMap = {};
  for (const p of list(user_properties)) if (isRecord(p)) setKey(props, String(p.name ?? ''), propertyValue(p));
  return {
    origin,
    pathname,
    accountId: bundle.app_id,
    events: list(events).map((e) => eventEntry(e, platform)),
    shared_payload,
    user_properties: props,
    audience_memberships: audience_memberships ?? {},
  };
}

export const UNREADABLE_UPLOAD = 'Unreadable upload';

/**
 * The bundles of one hit as entry details: none when the hit is not a Firebase upload, one
 * that says why when it is one the report cannot read.
 */
export function hitDetails(hit: Hit, platform: string): FirebaseDetail[] {
  const url = hit?.request?.url;
  if (typeof url !== 'string') return [];
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return [];
  }
  // The parsed host is in lower case: a host the app wrote in capitals is the same host.
  if (!FIREBASE_DOMAINS.some((domain) => parsed.host.includes(domain) || url.includes(domain))) return [];
  const origin = parsed.origin;
  const path = (hit as { path?: unknown }).path;
  const pathname = typeof path === 'string' ? path : '/a';
  const unreadable = (reason: string): FirebaseDetail[] => [
    {
      origin,
      pathname,
      accountId: undefined,
      events: [],
      shared_payload: {},
      user_properties: {},
      audience_memberships: {},
      unreadable: { reason, body: bodyExcerpt(hit.request.body) },
    },
  ];
  let body: unknown;
  try {
    body = parseExact(hit.request.body);
  } catch {
    return unreadable('The body is not JSON: the batch could not be decoded.');
  }
  const bundles = isRecord(body) ? body.bundles : undefined;
  if (!Array.isArray(bundles)) return unreadable('The upload has no list of bundles.');
  const readable = bundles.filter(isRecord);
  if (readable.length === 0) return unreadable(bundles.length === 0 ? 'The upload holds no bundle.' : 'No bundle of the upload is an object.');
  return readable.map((bundle) => bundleDetail(bundle, origin, pathname, platform));
}

type Memo = WeakMap<Hit, { index: number; entries: FirebaseEntry[] }>;

/**
 * Entries of the whole hit list, in order. Hits never change once stored, so with a memo each
 * hit is decoded once per view; only its position is rechecked.
 */
export function buildFirebaseEntries(requests: readonly Hit[], platform: string, memo?: Memo): FirebaseEntry[] {
  const out: FirebaseEntry[] = [];
  requests.forEach((hit, index) => {
    let known = memo?.get(hit);
    if (!known || known.index !== index) {
      const details = known ? known.entries.map((e) => e.detail) : hitDetails(hit, platform);
      known = { index, entries: details.map((detail) => ({ index, detail })) };
      memo?.set(hit, known);
    }
    out.push(...known.entries);
  });
  return out;
}

/** An entry of the Firebase list: what its selectors read, the rest decoded when shown. */
export interface FirebaseListEntry extends FirebaseEntry {
  account: string;
  /** The selector's name of each event. */
  eventNames: string[];
  unreadable: boolean;
}

// A class rather than a literal with its own getter: a hundred thousand of those would each
// take a dictionary of properties and a closure.
class FirebaseShown extends DecodedEntry<FirebaseDetail> {
  index: number;
  account: string;
  eventNames: string[];
  unreadable: boolean;
  constructor(index: number, summary: Omit<FirebaseListEntry, 'index' | 'detail'>, place: DecodingPlace<FirebaseDetail>) {
    super(place);
    this.index = index;
    this.account = summary.account;
    this.eventNames = summary.eventNames;
    this.unreadable = summary.unreadable;
  }
  get detail(): FirebaseDetail {
    return this.decoded();
  }
}

const kinds = new Map<string, FeedKind<FirebaseListEntry>>();

/** The Firebase report's feed for a platform (item shapes differ per platform). */
export function firebaseFeed(platform: string): FeedKind<FirebaseListEntry> {
  let kind = kinds.get(platform);
  if (!kind) {
    kind = summarizedKind(
      `firebase/${platform}`,
      (hit) => hitDetails(hit, platform),
      (detail) => ({
        account: sharedText(String(detail.accountId ?? '')),
        eventNames: detail.events.map((ev) => sharedText(dictionaryEventName(ev.name))),
        unreadable: detail.unreadable !== undefined,
      }),
      (index, summary, place) => new FirebaseShown(index, summary, place),
    );
    kinds.set(platform, kind);
  }
  return kind;
}

/** A name as the report shows it: its display name when it has a non-empty one. */
export function displayName(name: string): string {
  return firebase_display_names.get(name) || name;
}

/** Entries of a map in ascending key order (code units). */
export function sortedPairs(map: ValueMap): [string, unknown][] {
  return Object.keys(map)
    .sort()
    .map((k) => [k, map[k]]);
}

export function sortedMap(map: ValueMap): ValueMap {
  return pairsToMap(sortedPairs(map));
}

/** Keys replaced by their display names (a later key that lands on the same name wins), then sorted. */
export function displayPairs(map: ValueMap): [string, unknown][] {
  const shown: ValueMap = {};
  for (const [k, v] of Object.entries(map)) setKey(shown, displayName(k), v);
  return sortedPairs(shown);
}

export function hasValue(v: unknown): boolean {
  return v !== undefined && v !== null && v !== '';
}

function text(v: unknown): string {
  return hasValue(v) ? String(v) : '';
}

/** The event's list-row text. */
export function eventLabel(event: FirebaseEvent): string {
  const name = `${displayName(event.name)} `;
  if (event.name !== '_vs') return name;
  const p = event.event_parameters;
  return `${name} → ${text(p._sc) || text(p._sn)}`;
}

export interface EventMarks {
  ecommerce: boolean;
  conversion: boolean;
  engagement: string | null;
  origin: string | null;
}

export function eventMarks(event: FirebaseEvent): EventMarks {
  const p = event.event_parameters;
  return {
    ecommerce: firebase_dictionary.eec.includes(displayName(event.name)),
    conversion: hasValue(p._c),
    engagement: hasValue(p._et) ? String(p._et) : null,
    origin: hasValue(p._o) ? String(p._o) : null,
  };
}

/** Screen class and name for the position box's tooltip. */
export function screenOf(event: FirebaseEvent): { screenClass: string; screenName: string } {
  return { screenClass: text(event.event_parameters._sc), screenName: text(event.event_parameters._sn) };
}

/** The event name the "All Events" selector offers for a raw name. */
export function dictionaryEventName(name: string): string {
  return firebase_dictionary.events.get(name) || name;
}

export interface EventError {
  code: string;
  value: string;
  cause: string;
  outcome: string;
}

export function eventError(event: FirebaseEvent): EventError | null {
  const p = event.event_parameters;
  if (!hasValue(p._err)) return null;
  const code = String(p._err);
  const row = firebase_error_codes.get(code);
  return { code, value: text(p._ev), cause: row?.cause ?? '', outcome: row?.result ?? '' };
}

const ECOMMERCE_PARAMS = new Set(firebase_dictionary.eec_params);

export function userDefinedParams(event: FirebaseEvent): [string, unknown][] {
  const own: ValueMap = {};
  for (const [k, v] of Object.entries(event.event_parameters)) if (!k.startsWith('_') && !ECOMMERCE_PARAMS.has(k)) setKey(own, k, v);
  return displayPairs(own);
}

export function internalParams(event: FirebaseEvent): [string, unknown][] {
  const internal: ValueMap = {};
  for (const [k, v] of Object.entries(event.event_parameters)) if (k.startsWith('_')) setKey(internal, k, v);
  return displayPairs(internal);
}

/** E-commerce parameters other than the items, raw names in event order. */
export function ecommerceParams(event: FirebaseEvent): [string, unknown][] {
  return Object.entries(event.event_parameters).filter(([k]) => k !== 'items' && ECOMMERCE_PARAMS.has(k));
}

export function isStandardEcommerce(event: FirebaseEvent): boolean {
  return firebase_standard_ecommerce_events.includes(event.name);
}

export function audienceCount(detail: FirebaseDetail): number {
  const m = detail.audience_memberships;
  return typeof m === 'object' && m !== null ? displayPairs(m as ValueMap).length : 0;
}

/** The selected event in the fixed form the copy button writes (new maps; the entry stays as it is). */
export function copyText(entry: FirebaseEntry, eventIndex: number, platform: string | undefined): string {
  const { detail } = entry;
  const event = detail.events[eventIndex];
  return stringifyExact(
    {
      version: '1',
      platform: (platform ?? 'none').toUpperCase(),
      event: {
        name: event.name,
        event_parameters: sortedMap(event.event_parameters),
        user_properties: sortedMap(detail.user_properties),
        audience_memberships: [],
        shared_payload: sortedMap(detail.shared_payload),
      },
    },
    4,
  );
}
