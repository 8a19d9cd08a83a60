// One captured request as the proxy sends it (keys as written by the native side).
/**
 * How `body` holds the request body, decided by the proxy alone: the text itself, the bytes in
 * base64, or the JSON of a decoded Firebase batch. Hits made here (from the device log) are text.
 */
export type BodyEncoding = 'text' | 'base64' | 'batch';

export interface HitRequest {
  body: string;
  body_encoding?: BodyEncoding;
  body_length: number;
  content_type: string;
  headers: unknown;
  method: string;
  url: string;
}

export interface HitRecord {
  request: HitRequest;
  requestId: number;
  response: { headers: unknown; status: number };
  timeStamp: number | string | Date;
}

import type { VendorId } from '@/vendors';
export type { VendorId };

// A hit in the store: the record untouched plus the vendor it was recognised as.
export interface Hit extends HitRecord {
  vendorId?: VendorId | string;
}

export interface ProxyEvent {
  event_id: string;
  data: string;
}

export interface InterfaceInfo {
  index: string;
  name: string;
  interface_type: string;
  mac_address: string;
  flags: string;
  gateway: string;
  ipv4: string;
  ipv6: string;
}
