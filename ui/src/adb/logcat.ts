import { markRaw } from 'vue';
import { shell, type ChildProcess } from '@/shell';
import { LOGCAT_FIREBASE_HOST, LOGCAT_GA_HOST, SIDECAR_ADB } from '@/settings';
import { useMainStore, type MainStore } from '@/stores/main';
import type { Hit, HitRequest } from '@/types/hit';
import { adb_clear_logcat, transportArgs } from './commands';

// Hits made from the device log: the Firebase service's verbose batch dumps (FA-SVC) and the
// Universal Analytics "Delivering hit" lines (GAv4), added straight to the store's hit list.

export interface LogcatRecord {
  timeStamp: string;
  pid: string;
  tid: string;
  logLevel: string;
  tag: string;
  msg: string;
}

export const LOGCAT_TAGS = ['GAv4', 'FA', 'FA-SVC', 'GoogleTagManager'] as const;

// The bridge's threadtime format: "12-14 10:15:30.123  4321  4350 V FA-SVC  : message".
const LINE = /(\d{2})-(\d{2})\s*(\d{2}):(\d{2}):(\d{2})\.(\d{3})\s*(\d*)\s*(\d*)\s*([A-Z])\s*(\S+)\s*:\s(.*)/;
const DELIVERING_HIT = /Delivering hit:\s(.*)/;

export function parse_logcat_line(line: string, year = new Date().getFullYear()): LogcatRecord | null {
  const m = LINE.exec(line);
  if (!m) return null;
  const [, month, day, hour, minute, second, ms, pid, tid, logLevel, tag, msg] = m;
  return { timeStamp: `${year}-${month}-${day}T${hour}:${minute}:${second}.${ms}Z`, pid, tid, logLevel, tag, msg };
}

type Tree = Record<string, unknown>;

// Fields the dump holds numbers in: the typed value fields and the integer fields of the batch
// (those the capture of the same upload gives as numbers). Every other value is text as logged:
// "000123", "1e3" or "0" in a string_value are texts.
const NUMBER_FIELDS = new Set([
  'int_value',
  'float_value',
  'double_value',
  'protocol_version',
  'app_version_major',
  'app_version_minor',
  'app_version_patch',
  'bundle_sequential_index',
  'config_version',
  'gmp_version',
  'uploading_gmp_version',
  'is_dma_region',
  'time_zone_offset_minutes',
  'start_timestamp_millis',
  'end_timestamp_millis',
  'upload_timestamp_millis',
  'timestamp_millis',
  'previous_timestamp_millis',
  'set_timestamp_millis',
  'audience_id',
]);

// Numbers as the SDK prints them (decimal, 0x/0o/0b forms); anything else stays text.
function convertValue(key: string, text: string): string | number {
  if (!NUMBER_FIELDS.has(key) || text.trim() === '') return text;
  const n = Number(text);
  return Number.isFinite(n) ? n : text;
}

// A name is logged long with its short form after it, "screen_view(_vs)": the reports key on
// the short one. Values are never shortened: "Summer (big) sale (_s)" is a text as sent.
function shortName(value: string): string {
  return /\((_[^()]*)\)$/.exec(value)?.[1] ?? value;
}

function rename(map: Tree, from: string, to: string): void {
  if (!(from in map)) return;
  map[to] = map[from];
  delete map[from];
}

/** The protobuf text-style dump as a tree of maps and lists, with the batch JSON's list names. */
export function parse_logcat_batch(lines: string[]): Tree {
  const root: Tree = {};
  let current = root;
  const stack: Tree[] = [];
  for (const raw of lines) {
    const line = raw.trim();
    if (line.endsWith('{')) {
      let key = line.slice(0, -1).trim();
      if (key === 'param') key = 'parameters';
      const child: Tree = {};
      const list = Array.isArray(current[key]) ? (current[key] as Tree[]) : (current[key] = []) as Tree[];
      list.push(child);
      stack.push(current);
      current = child;
    } else if (line === '}') {
      current = stack.pop() ?? root;
    } else {
      const [rawKey, ...rest] = line.split(':');
      const key = rawKey.trim();
      const value = rest.join(':').trim();
      current[key] = key === 'name' ? shortName(value) : convertValue(key, value);
    }
  }
  for (const batch of Array.isArray(root.batch) ? (root.batch as Tree[]) : []) {
    rename(batch, 'bundle', 'bundles');
    for (const bundle of Array.isArray(batch.bundles) ? (batch.bundles as Tree[]) : []) {
      rename(bundle, 'user_property', 'user_properties');
      rename(bundle, 'audience_membership', 'audience_memberships');
      rename(bundle, 'event', 'events');
    }
  }
  return root;
}

/**
 * "v=1, t=screenview, cd=Home Screen" -> "v=1&t=screenview&cd=Home%20Screen". A parameter ends
 * only where ", " and the next name and "=" follow, and its value is all after its first "=":
 * values holding "=" or ", " (a "dr" URL with its query) stay whole.
 */
export function logcat_hit_query(hitText: string): string {
  return hitText
    .split(/, (?=[A-Za-z_&][A-Za-z0-9_&]*=)/)
    .map((piece) => {
      const at = piece.indexOf('=');
      const [key, value] = at < 0 ? [piece, ''] : [piece.slice(0, at), piece.slice(at + 1)];
      return `${encodeURIComponent(key)}=${encodeURIComponent(value)}`;
    })
    .join('&');
}

function syntheticHit(request: Omit<HitRequest, 'headers'>, vendorId: 'firebase' | 'ga3'): Hit {
  return {
    request: {
      body: request.body,
      body_length: request.body_length,
      content_type: request.content_type,
      headers: [],
      method: request.method,
      url: request.url,
    },
    requestId: Math.round(Date.now() / 1000),
    response: { headers: [], status: 200 },
    vendorId,
    timeStamp: new Date(),
  };
}

export function firebaseHit(batch: Tree): Hit {
  const body = JSON.stringify(batch);
  return syntheticHit(
    {
      body,
      body_length: body.length,
      content_type: 'application/x-www-form-urlencoded',
      method: 'POST',
      url: `https://${LOGCAT_FIREBASE_HOST}:443/a`,
    },
    'firebase',
  );
}

export function universalAnalyticsHit(hitText: string): Hit {
  return syntheticHit(
    { body: '', body_length: 0, content_type: 'text/plain', method: 'GET', url: `https://${LOGCAT_GA_HOST}/j/collect?${logcat_hit_query(hitText)}` },
    'ga3',
  );
}

/** What one reader does with the stream: whole lines in, hits out. One dump buffer per reader. */
export function createLogcatConsumer(store: MainStore) {
  let dump: string[] = [];
  let tail = '';

  function completeDump(): void {
    const lines = dump.join('\n').split('\n').filter((l) => l.trim() !== '');
    dump = [];
    const batch = (parse_logcat_batch(lines).batch as Tree[] | undefined)?.[0];
    const selected = store.adb.package?.name;
    const first = Array.isArray(batch?.bundles) ? (batch!.bundles as Tree[])[0] : undefined;
    if (!batch || !selected || first?.app_id !== selected) return;
    store.addHit(firebaseHit(batch));
  }

  function batchLine(msg: string): void {
    if (msg === 'batch {') dump.push(msg);
    else if (dump.length === 0) return;
    // only the unindented brace closes the dump itself
    else if (msg === '}') completeDump();
    else dump.push(msg);
  }

  function line(text: string): void {
    try {
      const record = parse_logcat_line(text);
      if (!record) return;
      if (record.tag === 'FA-SVC' && record.logLevel === 'V') {
        batchLine(record.msg);
      } else if (record.tag === 'GAv4') {
        const hitText = DELIVERING_HIT.exec(record.msg)?.[1];
        if (!hitText) return;
        store.addHit(universalAnalyticsHit(hitText));
      }
    } catch (error) {
      // a broken dump or line loses only itself
      dump = [];
      console.error('ERROR', error);
    }
  }

  return {
    /** A chunk of output; a line cut by the chunk's end waits for the rest. */
    chunk(text: string): void {
      const pieces = (tail + text).split(/\r?\n/);
      tail = pieces.pop()!;
      for (const piece of pieces) line(piece);
    },
    end(): void {
      if (tail) line(tail);
      tail = '';
    },
    line,
  };
}

// Bumped whenever a reader is stopped or another starts, so a start still waiting for the log
// to clear gives up instead of running beside its successor.
let generation = 0;

/** Ends the running reader, if any (its buffer goes with it). */
export async function stop_logcat_reader(store: MainStore = useMainStore()): Promise<void> {
  generation += 1;
  const child = store.adb.ps;
  store.adb.ps = null;
  if (child) await child.kill().catch((error) => console.error('ERROR', error));
}

export async function start_logcat_reader(): Promise<void> {
  const store = useMainStore();
  const mine = ++generation;
  await adb_clear_logcat();
  if (mine !== generation) return;
  // exactly one reader: one still running from before is ended first
  const previous = store.adb.ps;
  if (previous) {
    store.adb.ps = null;
    await previous.kill().catch((error) => console.error('ERROR', error));
  }
  const consumer = createLogcatConsumer(store);
  const args = [...transportArgs(), 'logcat', '-s', ...LOGCAT_TAGS];
  store.adb.enabled = true;
  let child: ChildProcess;
  try {
    child = await shell.sidecar.spawn(SIDECAR_ADB, args, {
      stdout: (chunk) => consumer.chunk(chunk),
      stderr: () => {},
      close: () => {
        consumer.end();
        // Ended by nobody here (a stop or a newer reader bumps the generation): the device is gone.
        if (mine === generation) {
          store.adb.ps = null;
          store.adb.problem = `Device gone: ${store.adb.device?.id ?? 'the device'} no longer answers and its log has ended. Connect it again, then start again from Home.`;
        }
      },
      error: (error) => console.error(`command error: "${error}"`),
    });
  } catch (error) {
    console.error(`command error: "${error}"`);
    return;
  }
  if (mine !== generation) {
    await child.kill().catch(() => {});
    return;
  }
  store.adb.ps = markRaw(child);
}
