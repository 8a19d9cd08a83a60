// Values that repeat from hit to hit (header lists, content types, account ids, schema and
// event names) arrive or are decoded as a copy each; what is kept of ~100,000 hits holds one
// copy per distinct value instead. Each table is bounded, so values that never repeat (a page
// view's URL) cannot grow it without end.
const MAX = 4096;

export class SharedValues<T> {
  private readonly known = new Map<string, T>();

  /** The value first kept under `key`, or `value` (kept from now on). */
  get(key: string, value: T): T {
    const known = this.known.get(key);
    if (known !== undefined) return known;
    if (this.known.size >= MAX) this.known.clear();
    this.known.set(key, value);
    return value;
  }
}

const texts = new SharedValues<string>();

/** The one kept copy of a text equal to `text`. */
export function sharedText(text: string): string {
  return texts.get(text, text);
}
