// Hits and mounting shared by the report view tests.
import iosBatch from '../../fixtures/reports/firebase-ios.json?raw';
import androidBatch from '../../fixtures/reports/firebase-android.json?raw';
import type { Component } from 'vue';
import type { Hit } from '@/types/hit';
import { encodingFor, makeHit, mountWithApp } from '../helpers';

export { iosBatch, androidBatch };

export function hit(vendorId: string, url: string, body = '', method = 'POST', content_type = 'text/plain'): Hit {
  const h = makeHit(url, body, method);
  h.request.content_type = content_type;
  h.request.body_encoding = encodingFor(content_type);
  return { ...h, vendorId };
}

/** A captured Firebase upload (the proxy's batch JSON). */
export const iosHit = (body = iosBatch) => {
  const h = hit('firebase', 'https://app-measurement.com:443/a', body, 'POST', '');
  h.request.body_encoding = 'batch';
  return h;
};
/** A Firebase hit made from the device log. */
export const androidHit = (body = androidBatch) =>
  hit('firebase', 'https://region1.app-measurement.com:443/a', body, 'POST', 'application/x-www-form-urlencoded');

export const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

/** Mounts a report view the way the Report page does. */
export async function mountView(view: Component, requests: Hit[], platform = 'ios') {
  const { wrapper } = await mountWithApp(view, { props: { requests, platform } });
  return wrapper;
}
