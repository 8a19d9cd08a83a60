// Iglu schemas through the maker's web service, kept in the store's `cache.sp_schemas`.
import { markRaw } from 'vue';
import type { MainStore } from '@/stores/main';

export interface SchemaRecord {
  id: string;
  origin: string;
  vendor: string;
  name: string;
  type: string;
  version: string;
  schema: unknown;
}

export const LIST_PATH = '/api/proxy/sp/iglu/list';
export const DETAILS_PATH = '/api/proxy/sp/iglu/details';

/**
 * origin ":" vendor "/" name "/" format "/" version, the origin ending at the last ":" that
 * still leaves three "/" after it; null for any other text.
 */
export function parseIgluUri(text: unknown): SchemaRecord | null {
  if (typeof text !== 'string') return null;
  for (let colon = text.lastIndexOf(':'); colon > 0; colon = text.lastIndexOf(':', colon - 1)) {
    const parts = text.slice(colon + 1).split('/');
    if (parts.length < 4) continue;
    if (parts.length > 4 || parts.some((p) => p === '')) return null;
    const [vendor, name, type, version] = parts;
    return { id: text, origin: text.slice(0, colon), vendor, name, type, version, schema: null };
  }
  return null;
}

export function schemaCache(store: MainStore): Record<string, SchemaRecord> {
  return store.cache.sp_schemas as Record<string, SchemaRecord>;
}

async function getJson(url: string): Promise<unknown> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return JSON.parse(await response.text());
}

let listing: Promise<void> | null = null;

/** Whether this build has a service to ask for schemas (the default build has none). */
export function hasSchemaService(store: MainStore): boolean {
  return store.api_endpoint !== '';
}

/** Loads the schema list into a new map that replaces the cache; a failure leaves the cache as it was. */
export function loadSchemaList(store: MainStore): Promise<void> {
  if (!hasSchemaService(store)) return Promise.resolve();
  listing ??= (async () => {
    try {
      const uris = await getJson(store.api_endpoint + LIST_PATH);
      if (!Array.isArray(uris)) throw new Error('schema list is not a list');
      const map: Record<string, SchemaRecord> = {};
      for (const uri of uris) {
        const record = parseIgluUri(uri);
        if (record) map[record.id] = record;
      }
      store.cache.sp_schemas = map;
    } catch (error) {
      console.error('ERROR', error);
    } finally {
      listing = null;
    }
  })();
  return listing;
}

const fetching = new Map<string, Promise<void>>();

/** Fetches one schema document once; a failure leaves it null so a later call tries again. */
export function loadSchemaDetails(store: MainStore, uri: string): Promise<void> {
  const record = schemaCache(store)[uri];
  if (!record || record.schema != null || !hasSchemaService(store)) return Promise.resolve();
  let pending = fetching.get(uri);
  if (!pending) {
    pending = (async () => {
      try {
        const schema = await getJson(`${store.api_endpoint}${DETAILS_PATH}/${uri.replace(/^iglu:/, '')}`);
        const current = schemaCache(store)[uri];
        if (current) current.schema = typeof schema === 'object' && schema !== null ? markRaw(schema) : schema;
      } catch (error) {
        console.error('ERROR', error);
      } finally {
        fetching.delete(uri);
      }
    })();
    fetching.set(uri, pending);
  }
  return pending;
}
