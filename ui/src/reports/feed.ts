// Report entries that grow with the hit list: a new hit is decoded once and its entries are
// appended; nothing already stored is read again. A list put in place of the old one (the
// Clear) or one that got shorter is walked once more, with every hit's decoding kept.
import { onBeforeUnmount, shallowRef, toRaw, triggerRef, watch, type ShallowRef } from 'vue';
import type { Hit } from '@/types/hit';

/** The entries one hit gives (any number, in order), numbered by the hit's position. */
export type EntriesOf<E> = (hit: Hit, index: number) => E[];

class Feed<E> {
  entries: E[] = [];
  /** Hits of the source read so far. */
  read = 0;
  /** Bumped whenever the entries start over. */
  generation = 0;

  constructor(
    private readonly source: readonly Hit[],
    private readonly entriesOf: EntriesOf<E>,
  ) {}

  sync(): void {
    const hits = this.source;
    if (hits.length < this.read) {
      this.entries = [];
      this.read = 0;
      this.generation += 1;
    }
    while (this.read < hits.length) {
      const index = this.read++;
      for (const entry of this.entriesOf(hits[index], index)) this.entries.push(entry);
    }
  }
}

// One feed per hit list and report kind, shared by whoever shows that report (the view and the
// report page that keeps the other tabs up to date); it goes with its list.
const feeds = new WeakMap<readonly Hit[], Map<string, Feed<unknown>>>();

function feedOf<E>(list: readonly Hit[], key: string, entriesOf: EntriesOf<E>): Feed<E> {
  const source = toRaw(list);
  let kinds = feeds.get(source);
  if (!kinds) feeds.set(source, (kinds = new Map()));
  let feed = kinds.get(key) as Feed<E> | undefined;
  if (!feed) kinds.set(key, (feed = new Feed(source, entriesOf)));
  return feed;
}

/** A report kind: the key its feeds are kept under and how a hit becomes its entries. */
export interface FeedKind<E> {
  key: string;
  entriesOf: EntriesOf<E>;
}

export interface EntryFeed<E> {
  /** The entries in build order; the same list grows until the entries start over. */
  entries: ShallowRef<E[]>;
  /** Calls `added` with the first new position after each change (0: all are new). */
  onChange(added: (from: number) => void): void;
}

const nextFrame = (run: () => void) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16));

/**
 * The entries of a (reactive) hit list, kept up to date before each render. Reading the list's
 * length is what subscribes: the store's list signals each append through it. A new list or
 * kind is taken at once; appends at most once a frame (the first at once), and while hits come
 * faster than that (a burst, each hit its own task) once every 100 ms: every update of the
 * screen costs a restyle and layout of the page, so a burst must not pay that per hit.
 */
export function useEntryFeed<E>(requests: () => readonly Hit[], kind: () => FeedKind<E>): EntryFeed<E> {
  const entries = shallowRef<E[]>([]);
  const listeners: ((from: number) => void)[] = [];
  let feed: Feed<E> | null = null;
  let generation = 0;
  let known = 0;

  function update(): void {
    const { key, entriesOf } = kind();
    const next = feedOf(requests(), key, entriesOf);
    next.sync();
    const fresh = next !== feed || next.generation !== generation;
    if (!fresh && next.entries.length === known) return;
    const from = fresh ? 0 : known;
    feed = next;
    generation = next.generation;
    known = next.entries.length;
    entries.value = next.entries;
    triggerRef(entries);
    for (const added of listeners) added(from);
  }

  let frameOpen = false;
  let pending = 0;
  let alive = true;
  function append(): void {
    update();
    frameOpen = true;
    const reopen = () => {
      frameOpen = false;
      if (pending > 0 && alive) append();
    };
    if (pending > 1) setTimeout(reopen, 100);
    else nextFrame(reopen);
    pending = 0;
  }

  watch(
    [() => toRaw(requests()), () => requests().length, () => kind().key],
    ([list, , key], previous) => {
      if (!previous || list !== previous[0] || key !== previous[2]) update();
      else if (frameOpen) pending += 1;
      else append();
    },
    { immediate: true },
  );
  onBeforeUnmount(() => (alive = false));
  return {
    entries,
    onChange(added) {
      listeners.push(added);
      onBeforeUnmount(() => listeners.splice(listeners.indexOf(added), 1));
    },
  };
}

/** Keeps the feeds of several report kinds up to date while the caller lives (the hidden tabs). */
export function useFeedsKept(requests: () => readonly Hit[], kinds: () => FeedKind<unknown>[]): void {
  watch(
    [() => toRaw(requests()), () => requests().length, kinds],
    () => {
      for (const { key, entriesOf } of kinds()) feedOf(requests(), key, entriesOf).sync();
    },
    { immediate: true },
  );
}

/**
 * Positions (in build order) of the entries `accept` lets through, grown with the feed; a new
 * `accept` (a selector's change) walks the entries once.
 */
export function useShown<E>(feed: EntryFeed<E>, accept: () => ((entry: E) => boolean) | undefined): ShallowRef<number[]> {
  const shown = shallowRef<number[]>([]);
  function add(from: number): void {
    const test = accept();
    const list = from === 0 ? [] : shown.value;
    const all = feed.entries.value;
    for (let i = from; i < all.length; i++) if (!test || test(all[i])) list.push(i);
    shown.value = list;
    triggerRef(shown);
  }
  add(0);
  feed.onChange(add);
  watch(accept, () => add(0));
  return shown;
}

/** The newest `limit` of the shown positions, newest first. */
export function newestOf(shown: readonly number[], limit: number): number[] {
  const n = Math.min(limit, shown.length);
  const out = new Array<number>(n);
  for (let k = 0; k < n; k++) out[k] = shown[shown.length - 1 - k];
  return out;
}

/** Distinct values of the entries in order of first appearance, grown with the feed. */
export function useDistinct<E>(feed: EntryFeed<E>, valuesOf: (entry: E) => Iterable<string>): ShallowRef<Set<string>> {
  const seen = shallowRef(new Set<string>());
  function add(from: number): void {
    const set = from === 0 ? new Set<string>() : seen.value;
    const before = set.size;
    const all = feed.entries.value;
    for (let i = from; i < all.length; i++) for (const v of valuesOf(all[i])) set.add(v);
    if (from === 0 || set.size !== before) {
      seen.value = set;
      triggerRef(seen);
    }
  }
  add(0);
  feed.onChange(add);
  return seen;
}

/**
 * Decodings of the hits read last; any other hit is decoded again when asked for. A report
 * keeps only what its list, filters and order need of every hit: the decoded details of a
 * hundred thousand hits would take more memory than the hits themselves.
 */
export class RecentDecodings<D> {
  private readonly kept = new Map<Hit, D>();

  constructor(
    private readonly decode: (hit: Hit) => D,
    private readonly max = 500,
  ) {}

  get(hit: Hit): D {
    const d = this.kept.get(hit);
    if (d === undefined) return this.keep(hit, this.decode(hit));
    this.kept.delete(hit);
    this.kept.set(hit, d);
    return d;
  }

  keep(hit: Hit, d: D): D {
    if (this.kept.size >= this.max) this.kept.delete(this.kept.keys().next().value!);
    this.kept.set(hit, d);
    return d;
  }
}

/** Where an entry's decoding is found when shown: its hit and its place among the hit's decodings. */
export interface DecodingPlace<D> {
  recent: RecentDecodings<D[]>;
  hit: Hit;
  at: number;
}

const RECENT = Symbol('recent');
const HIT = Symbol('hit');
const AT = Symbol('at');

/**
 * An entry that fetches its decoding when shown. It holds the place itself rather than a
 * closure over it: a closure and its scopes cost twice as much, for ~100,000 entries.
 */
export class DecodedEntry<D> {
  private readonly [RECENT]: RecentDecodings<D[]>;
  private readonly [HIT]: Hit;
  private readonly [AT]: number;
  constructor(place: DecodingPlace<D>) {
    this[RECENT] = place.recent;
    this[HIT] = place.hit;
    this[AT] = place.at;
  }
  protected decoded(): D {
    return this[RECENT].get(this[HIT])[this[AT]];
  }
}

/**
 * A report kind whose entries carry a small summary of their own (what filters read) and fetch
 * the rest from the hit's decoding when shown. `summarize` is asked once per entry of a hit;
 * `make` builds the entry at a position.
 */
export function summarizedKind<D, S, E>(key: string, decode: (hit: Hit) => D[], summarize: (decoded: D) => S, make: (index: number, summary: S, place: DecodingPlace<D>) => E): FeedKind<E> {
  const recent = new RecentDecodings(decode);
  const summaries = new WeakMap<Hit, S[]>();
  const none: S[] = [];
  return {
    key,
    entriesOf(hit, index) {
      let known = summaries.get(hit);
      if (!known) {
        // most hits are another vendor's: nothing of them is kept but that they give no entry
        const decoded = decode(hit);
        known = decoded.length === 0 ? none : recent.keep(hit, decoded).map(summarize);
        summaries.set(hit, known);
      }
      return known.map((summary, at) => make(index, summary, { recent, hit, at }));
    },
  };
}
