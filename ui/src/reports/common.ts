// Pieces shared by the vendor report views: URL and form parsing, hit bodies, base64.
import type { Hit } from '@/types/hit';
import { DecodedEntry, type DecodingPlace } from './feed';

/** The parts of a hit's URL that report entries keep. */
export interface ParsedRequest {
  origin: string;
  hostname: string;
  pathname: string;
  search: Record<string, string>;
  hash: string;
}

/** Entry fields shared by the Universal Analytics, Adobe and Snowplow reports. */
export interface ReportEntry<D> {
  index: number;
  parsed_request: ParsedRequest;
  details: D;
}

// One class for every such entry: a literal with its own getters takes its own dictionary of
// properties and two closures per entry, about three times the memory, for ~100,000 entries.
class ShownEntry<D> extends DecodedEntry<ReportEntry<D>> {
  index: number;
  constructor(index: number, extra: object, place: DecodingPlace<ReportEntry<D>>) {
    super(place);
    this.index = index;
    Object.assign(this, extra);
  }
  get parsed_request(): ParsedRequest {
    return this.decoded().parsed_request;
  }
  get details(): D {
    return this.decoded().details;
  }
}

/**
 * An entry of a one-level report list at a position, with `extra` (what its filters read) and
 * the rest taken from the hit's decoding when shown.
 */
export function shownEntry<D, X extends object>(index: number, extra: X, place: DecodingPlace<ReportEntry<D>>): ReportEntry<D> & X {
  return new ShownEntry(index, extra, place) as unknown as ReportEntry<D> & X;
}

/** Form-decoded name/value pairs in order of first appearance; a repeated name keeps its last value. */
export function parseFormPairs(text: string): [string, string][] {
  const at = new Map<string, number>();
  const pairs: [string, string][] = [];
  for (const [name, value] of new URLSearchParams(text)) {
    const i = at.get(name);
    if (i === undefined) {
      at.set(name, pairs.length);
      pairs.push([name, value]);
    } else {
      pairs[i][1] = value;
    }
  }
  return pairs;
}

export function parseForm(text: string): Record<string, string> {
  return pairsToMap(parseFormPairs(text));
}

export function pairsToMap<V>(pairs: Iterable<[string, V]>): Record<string, V> {
  const map: Record<string, V> = {};
  for (const [name, value] of pairs) setKey(map, name, value);
  return map;
}

/** Sets a key taken from a hit; "__proto__" becomes a key of its own like any other name. */
export function setKey<V>(map: Record<string, V>, key: string, value: V): void {
  if (key === '__proto__') Object.defineProperty(map, key, { value, enumerable: true, writable: true, configurable: true });
  else map[key] = value;
}

/** A list field of decoded JSON; anything else reads as an empty list. */
export function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The entry's view of a hit URL, or null when the text is not an absolute URL. */
export function parseRequestUrl(text: unknown): ParsedRequest | null {
  if (typeof text !== 'string') return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return {
    origin: url.origin,
    hostname: url.hostname,
    pathname: url.pathname,
    search: parseForm(url.search),
    hash: url.hash,
  };
}

const decoder = new TextDecoder();

/** Standard base64 (padding optional) to UTF-8 text; throws on anything else. */
export function base64ToText(text: string): string {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new Error('not base64');
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return decoder.decode(bytes);
}

/** base64url (as trackers write it: "-" and "_", padding optional) to UTF-8 text. */
export function base64UrlToText(text: string): string {
  return base64ToText(text.replace(/-/g, '+').replace(/_/g, '/'));
}

/**
 * A POST body as text: the record says how the proxy stored it (only base64 needs undoing); a
 * hit without that field was made here and holds text.
 */
export function hitBodyText(hit: Hit): string {
  const body = hit.request?.body;
  if (typeof body !== 'string') return '';
  return hit.request.body_encoding === 'base64' ? base64ToText(body) : body;
}

/** A hit the report could not read: shown as one row saying so, with the body as stored. */
export interface Unreadable {
  reason: string;
  body: string;
}

const BODY_SHOWN = 64 * 1024;

/** The stored body as an unreadable row's details show it: at most 64 KiB of it. */
export function bodyExcerpt(body: unknown): string {
  const text = typeof body === 'string' ? body : '';
  return text.length > BODY_SHOWN ? `${text.slice(0, BODY_SHOWN)}… (${text.length - BODY_SHOWN} more characters)` : text;
}

/** At most this many characters of an id in a chip: the first 6, "..." and the last 8. */
export function shortenId(id: string): string {
  return id.length > 16 ? `${id.slice(0, 6)}...${id.slice(-8)}` : id;
}
