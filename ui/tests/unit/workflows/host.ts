import { vi } from 'vitest';
import { defineComponent, h, type Component } from 'vue';
import { ModalsContainer } from 'vue-final-modal';
import { flushPromises, mountWithApp } from '../helpers';

/** Mounts `component` beside the dialog host, as it sits inside App. */
export async function mountHosted(component: Component, { props = {}, path = '/' }: { props?: Record<string, unknown>; path?: string } = {}) {
  const Host = defineComponent({ setup: () => () => h('div', [h(ModalsContainer), h(component, props)]) });
  const mounted = await mountWithApp(Host, { path });
  await flushPromises();
  return mounted;
}

/** Lets `ms` of timers (fake ones when installed) and the pending promises run. */
export async function settle(ms = 0): Promise<void> {
  await flushPromises();
  if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
  else await new Promise((ok) => setTimeout(ok, ms));
  await flushPromises();
}

/** Fake timeouts, so the device list's 500 ms spinner costs no real time. */
export function fakeTimeouts(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
}

export const $ = (selector: string) => document.querySelector(selector) as HTMLElement | null;
export const $$ = (selector: string) => [...document.querySelectorAll(selector)] as HTMLElement[];

export function online(extra: Record<string, unknown> = {}): void {
  localStorage.setItem('system_info', JSON.stringify({ is_online: true, offline_reload_option: true, ...extra }));
}

/** The usage events sent so far, read back from the captured beacons: name and parameters. */
export function sentEvents(): Array<Record<string, string>> {
  return globalThis.__beacons.map((url) => Object.fromEntries(new URL(url).searchParams));
}

/** The same, as name plus the event's own parameters ("ep."/"epn." and the short keys). */
export function sentEventNames(): Array<[string, Record<string, string>]> {
  return sentEvents().map((e) => {
    const own: Record<string, string> = {};
    for (const [k, v] of Object.entries(e)) {
      if (k === 'dl') own.page_location = v;
      else if (/^epn?\./.test(k) && !/^ep\.(app_id|app_version|arch|platform|os_type|os_version)$/.test(k)) own[k.replace(/^epn?\./, '')] = v;
    }
    return [e.en, own];
  });
}

export function keydown(el: HTMLElement, key: string, code = key): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true });
  el.dispatchEvent(event);
  return event;
}
