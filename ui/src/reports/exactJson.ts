// JSON with 64-bit integers kept exact: numbers past 2^53 would round in a double.
import { isInteger, isSafeNumber, parse, stringify } from 'lossless-json';

// Integers a double cannot hold become bigint; every other number stays a number, which holds
// the shortest decimal the native side writes exactly.
function exactNumber(text: string): number | bigint {
  return isInteger(text) && !isSafeNumber(text) ? BigInt(text) : Number(text);
}

// Without a run of 16 digits no integer in the text can reach 2^53, and JSON.parse, several
// times faster, reads every number as exactly as the slow path would.
const LONG_DIGITS = /\d{16}/;

/** JSON.parse with big integers as bigint. */
export function parseExact(text: string): unknown {
  return LONG_DIGITS.test(text) ? parse(text, null, exactNumber) : JSON.parse(text);
}

/** JSON.stringify that writes bigint values as the integers they are. */
export function stringifyExact(value: unknown, indent?: number): string {
  return stringify(value, undefined, indent) ?? '';
}

const TWO_64 = 1n << 64n;
const TWO_63 = 1n << 63n;

/**
 * An unsigned 64-bit field read as the signed value the app sent: the batch carries int64
 * values as their two's-complement pattern (-1 arrives as 2^64 - 1).
 */
export function signed64(value: unknown): unknown {
  if (typeof value !== 'number' && typeof value !== 'bigint') return value;
  if (typeof value === 'number' && (!Number.isInteger(value) || value < 2 ** 53)) return value;
  const n = BigInt(value);
  if (n < TWO_63 || n >= TWO_64) return value;
  const s = n - TWO_64;
  return s >= BigInt(Number.MIN_SAFE_INTEGER) ? Number(s) : s;
}
