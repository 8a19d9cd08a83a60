import { APP_IDENTIFIER, MEASUREMENT_ENDPOINT, MEASUREMENT_ID } from '@/settings';
import type { EventParams, TrackerContext, UsageTracker } from './index';

// Usage events in the collection form of the web tag (measurement protocol v2): one beacon per
// event, its parameters in the query string, nothing read back.

export interface TrackerOptions {
  measurementId?: string;
  endpoint?: string;
  /** Delivers one beacon; the default is navigator.sendBeacon. */
  send?: (url: string) => void;
  now?: () => number;
  random?: () => number;
}

const NAME_LIMIT = 40;
const VALUE_LIMIT = 100;
const USER_ID_LIMIT = 256;

// Parameters the protocol has a short key for; every other one goes under "ep."/"epn.".
const SHORT_KEYS: Record<string, string> = { page_location: 'dl', engagement_time_msec: '_et' };

function sendBeacon(url: string): void {
  if (typeof navigator !== 'undefined' && typeof navigator.sendBeacon === 'function') {
    navigator.sendBeacon(url);
  } else {
    fetch(url, { method: 'POST', mode: 'no-cors', keepalive: true }).catch(() => {});
  }
}

function pageFacts(): Array<[string, string]> {
  const facts: Array<[string, string]> = [];
  if (typeof document !== 'undefined') {
    facts.push(['dl', document.location?.href ?? ''], ['dr', document.referrer ?? ''], ['dt', document.title ?? '']);
  }
  if (typeof navigator !== 'undefined' && navigator.language) facts.push(['ul', navigator.language.toLowerCase()]);
  if (typeof screen !== 'undefined' && screen.width) facts.push(['sr', `${screen.width}x${screen.height}`]);
  return facts;
}

export function createMeasurementTracker(context: TrackerContext, options: TrackerOptions = {}): UsageTracker {
  const now = options.now ?? Date.now;
  const random = options.random ?? Math.random;
  const send = options.send ?? sendBeacon;
  const endpoint = options.endpoint ?? MEASUREMENT_ENDPOINT;
  const startSeconds = Math.round(now() / 1000);
  const fixed: Array<[string, string]> = [
    ['v', '2'],
    ['tid', options.measurementId ?? MEASUREMENT_ID],
    ['cid', `${Math.floor(random() * 2147483647)}.${startSeconds}`],
  ];
  if (context.mid) fixed.push(['uid', String(context.mid).slice(0, USER_ID_LIMIT)]);
  fixed.push(['sid', String(startSeconds)], ['sct', '1']);
  const persistent: EventParams = {
    app_id: APP_IDENTIFIER,
    app_version: context.version,
    arch: context.arch,
    platform: context.platform,
    os_type: context.os_type,
    os_version: context.os_version,
  };
  let hitNumber = 1;

  function query(name: string, params: EventParams): string {
    const pairs = new Map<string, string>(fixed);
    pairs.set('_s', String(hitNumber));
    pairs.set('_dbg', '1');
    pairs.set('npa', '1');
    // Set from the first event on, and kept for every later one.
    pairs.set('seg', '1');
    for (const [k, v] of pageFacts()) pairs.set(k, v);
    pairs.set('en', name);
    const all: EventParams = { ...persistent, engagement_time_msec: context.engagementTime(), ...params };
    for (const [rawKey, raw] of Object.entries(all)) {
      if (raw === null || raw === undefined) continue;
      const key = rawKey.slice(0, NAME_LIMIT);
      const value = String(raw).slice(0, VALUE_LIMIT);
      const short = SHORT_KEYS[rawKey];
      if (short) pairs.set(short, value);
      else pairs.set(`${typeof raw === 'number' ? 'epn' : 'ep'}.${key}`, value);
    }
    return [...pairs].map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
  }

  return {
    trackEvent(name: string, params: EventParams = {}): void {
      try {
        const url = `${endpoint}?${query(name, params)}`;
        hitNumber += 1;
        send(url);
      } catch (error) {
        // usage reporting never gets in the way of the interface
        console.error('ERROR', error);
      }
    },
  };
}
