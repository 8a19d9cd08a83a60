// The interface's half of the one table of how the proxy stores a body: it reads each stored
// body back by the record's body_encoding alone and must get the bytes the client sent.
import { describe, expect, it } from 'vitest';
import { hitBodyText } from '@/reports/common';
import type { BodyEncoding } from '@/types/hit';
import { makeHit } from './helpers';
import tableText from '../../../tests/fixtures/body-storage.json?raw';

interface Case {
  name: string;
  method: string;
  url: string;
  content_type: string | null;
  body_base64: string;
  body_encoding: BodyEncoding;
  stored: string;
}

const table: { cases: Case[] } = JSON.parse(tableText);
const sent = (c: Case) => new TextDecoder().decode(Uint8Array.from(atob(c.body_base64), (ch) => ch.charCodeAt(0)));

describe('stored bodies', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const hit = makeHit(c.url, c.stored, c.method);
    hit.request.content_type = c.content_type ?? '';
    hit.request.body_encoding = c.body_encoding;
    const text = hitBodyText(hit);
    if (c.body_encoding === 'base64') expect(text).toBe(sent(c));
    else expect(text).toBe(c.stored);
  });
});
