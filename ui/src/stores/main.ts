import { defineStore } from 'pinia';
import { markRaw, ref, shallowReactive, shallowRef, type Ref } from 'vue';
import { useStorage, type RemovableRef } from '@vueuse/core';
import { API_ENDPOINT, PRODUCT_NAME, VERSION } from '@/settings';
import { noopTracker, type UsageTracker } from '@/telemetry';
import type { ChildProcess, Unlisten } from '@/shell';
import type { Hit, InterfaceInfo } from '@/types/hit';
import { VENDOR_IDS, type VendorId } from '@/vendors';
import { SharedValues, sharedText } from '@/services/shared';
import type { AdbDevice, AdbPackage } from '@/types/adb';

export interface ProxyState {
  enabled: boolean;
  port: string | null;
  ip_address: string | null;
  /** Safe mode as the running proxy last confirmed it; null while not known. */
  safe_mode?: boolean | null;
  /** Ends the "proxy-event" subscription; never written to storage. */
  ps: Unlisten | (() => Promise<void>) | null;
}

export interface AdbState {
  enabled: boolean;
  ps: ChildProcess | null;
  device: AdbDevice | null;
  package?: AdbPackage | null;
  stayOn?: boolean;
  /** What went wrong with the device once the report was reached, said in the footer and the report. */
  problem?: string;
}

export interface VendorStats {
  hits: number;
  events: number;
}
export type Stats = Record<VendorId, VendorStats>;

export interface DataState {
  current_platform: 'ios' | 'android' | null;
  last_event_time: number;
  hits: Hit[];
  stats: Stats;
}

export interface SystemInfo {
  mid: string | null;
  arch: string | null;
  platform: string | null;
  os_type: string | null;
  os_version: string | null;
  network: { default_interface: InterfaceInfo | Record<string, never> | null } | null;
  is_online: boolean;
  offline_reason: string | null;
  offline_reload_option: boolean;
  eol?: string;
}

export interface UserSettings {
  safe_mode?: boolean;
}

export function freshStats(): Stats {
  const zero = () => ({ hits: 0, events: 0 });
  return Object.fromEntries(VENDOR_IDS.map((id) => [id, zero()])) as Stats;
}

// Events of a Firebase upload: those of all bundles of its batch; null when the body is no batch.
function firebaseEvents(body: string): number | null {
  let batch: { bundles?: unknown };
  try {
    batch = JSON.parse(body);
  } catch {
    return null;
  }
  if (!Array.isArray(batch?.bundles)) return null;
  return batch.bundles.reduce((n: number, b: { events?: unknown }) => n + (Array.isArray(b?.events) ? b.events.length : 0), 0);
}

/** What a stored hit adds to `data.stats`: a Firebase upload its events, any other hit one; null when it is not counted. */
function hitTally(hit: Hit): VendorStats | null {
  if (hit.vendorId !== 'firebase') return { hits: 1, events: 1 };
  const events = firebaseEvents(hit.request?.body);
  return events === null ? null : { hits: 1, events };
}

const sharedLists = new SharedValues<unknown>();
const sharedPairs = new SharedValues<unknown>();

function sharedHeaders(headers: unknown): unknown {
  if (!Array.isArray(headers)) return headers;
  const key = JSON.stringify(headers);
  return sharedLists.get(key, headers.map((pair) => (Array.isArray(pair) ? sharedPairs.get(JSON.stringify(pair), pair) : pair)));
}

/** The hit with what repeats from hit to hit (headers, URL, content type) shared with earlier hits. */
function compacted(hit: Hit): Hit {
  const { request, response } = hit;
  if (request) {
    request.headers = sharedHeaders(request.headers);
    if (typeof request.url === 'string') request.url = sharedText(request.url);
    if (typeof request.content_type === 'string') request.content_type = sharedText(request.content_type);
  }
  if (response) response.headers = sharedHeaders(response.headers);
  return hit;
}

export function initialSystemInfo(): SystemInfo {
  return {
    mid: null,
    arch: null,
    platform: null,
    os_type: null,
    os_version: null,
    network: null,
    is_online: false,
    offline_reason: null,
    offline_reload_option: true,
  };
}

// Stored values replace the initial ones whole (no merge); a missing key gets the initial
// value written; changes from other windows are taken over; failures only reach the console.
function persisted<T extends object>(key: string, initial: T, storage: Storage): RemovableRef<T> {
  const state = useStorage<T>(key, initial, storage, {
    deep: true,
    mergeDefaults: false,
    writeDefaults: true,
    listenToStorageChanges: false,
    onError: (error) => console.error('ERROR', error),
  });
  // Another window's change is taken over from the storage itself, not from the event's own
  // value: events arrive late, and an old one (another window writing its defaults before this
  // one wrote what it gathered) would otherwise undo a newer value.
  if (typeof window !== 'undefined') {
    window.addEventListener('storage', (event) => {
      if (event.storageArea !== storage || (event.key !== key && event.key !== null)) return;
      try {
        const raw = storage.getItem(key);
        if (raw === null || raw === JSON.stringify(state.value)) return;
        state.value = JSON.parse(raw) as T;
      } catch (error) {
        console.error('ERROR', error);
      }
    });
  }
  return state;
}

export const useMainStore = defineStore('main', () => {
  const version = ref(VERSION);
  const name = ref(PRODUCT_NAME);
  const proxy = persisted<ProxyState>('proxy', { enabled: false, port: null, ip_address: null, safe_mode: null, ps: null }, sessionStorage);
  const adb = ref<AdbState>({ enabled: false, ps: null, device: null });
  const ip = ref<string | null>(null);
  // The hit list is reactive only in itself (its length and slots), never in the hits: they do
  // not change once stored, and the reports read tens of thousands of them. Whatever list is
  // put in its place is held the same way.
  const hits = shallowRef<Hit[]>(shallowReactive([]));
  const data = ref<DataState>({
    current_platform: null,
    last_event_time: Date.now(),
    get hits(): Hit[] {
      return hits.value;
    },
    set hits(list: Hit[]) {
      hits.value = shallowReactive(list);
    },
    stats: freshStats(),
  }) as Ref<DataState>;
  const cache = ref<{ sp_schemas: Record<string, unknown> }>({ sp_schemas: {} });
  const api_endpoint = ref(API_ENDPOINT);
  const system_info = persisted<SystemInfo>('system_info', initialSystemInfo(), localStorage);
  const settings = persisted<UserSettings>('settings', { safe_mode: false }, localStorage);
  const ga4track = ref<UsageTracker>(noopTracker) as Ref<UsageTracker>;

  function addHitCount(vendorId: string, hits: number, events: number): void {
    const entry = (data.value.stats as Record<string, VendorStats>)[vendorId];
    if (!entry) return;
    entry.hits += hits;
    entry.events += events;
  }

  /**
   * The one way a hit comes in (the proxy's intake and the device-log reader): stored as it is,
   * counted, and the reports see the list grow by one.
   */
  function addHit(hit: Hit): void {
    hits.value.push(markRaw(compacted(hit)));
    const tally = hitTally(hit);
    if (tally && hit.vendorId) addHitCount(hit.vendorId, tally.hits, tally.events);
  }

  /** The report header's Clear: every hit of the vendor goes, the others stay in their order. */
  function clearHits(vendorId: string): void {
    data.value.hits = hits.value.filter((hit) => hit.vendorId !== vendorId);
  }

  function dispatchStatsEvents(): void {
    const stats = data.value.stats;
    data.value.stats = freshStats();
    for (const vendor of VENDOR_IDS) {
      const { hits, events } = stats[vendor];
      if (hits > 0) {
        ga4track.value.trackEvent('stats_metrics', {
          vendor_id: vendor,
          vendor_hits_count: hits,
          vendor_events_count: events,
        });
      }
    }
  }

  return {
    version,
    name,
    proxy,
    adb,
    ip,
    data,
    cache,
    api_endpoint,
    system_info,
    settings,
    ga4track,
    addHitCount,
    addHit,
    clearHits,
    dispatchStatsEvents,
  };
});

export type MainStore = ReturnType<typeof useMainStore>;
