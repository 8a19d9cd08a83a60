import { afterEach, beforeEach, vi } from 'vitest';
import { enableAutoUnmount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { installShell } from '@/shell';
import { createFakeShell } from '@/shell/fake';

enableAutoUnmount(afterEach);

declare global {
  var __beacons: string[];
}

// Every test starts with empty storage, a fresh store and a fresh fake shell.
// Nothing leaves the machine: usage beacons are kept in `__beacons`, and requests fail unless a
// test stubs `fetch` with its own answers.
beforeEach(() => {
  globalThis.__beacons = [];
  Object.defineProperty(navigator, 'sendBeacon', {
    configurable: true,
    value: (url: string) => globalThis.__beacons.push(String(url)) > 0,
  });
  vi.stubGlobal('fetch', async () => {
    throw new TypeError('no network in unit tests');
  });
  localStorage.clear();
  sessionStorage.clear();
  installShell(createFakeShell());
  setActivePinia(createPinia());
});

afterEach(() => {
  document.body.innerHTML = '';
});
