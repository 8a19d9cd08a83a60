// The interface as the default build ships it: config/settings.json leaves the maker's service,
// its content host and the telemetry's measurement id empty. The other unit tests run with them set.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '@/App.vue';
import { defineComponent, h } from 'vue';
import { ModalsContainer } from 'vue-final-modal';
import SnowPlow from '@/reports/snowplow/SnowPlow.vue';
import { useMainStore } from '@/stores/main';
import { loadSchemaDetails, loadSchemaList } from '@/reports/snowplow/schemas';
import { check_online } from '@/services/online';
import { flushPromises, mountWithApp, useFakeShell } from './helpers';
import shipped from '../../../config/settings.json';

vi.mock('@/settings', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/settings')>();
  const config = (await import('../../../config/settings.json')).default;
  return {
    ...real,
    API_ENDPOINT: config.api_endpoint,
    CONTENT_HOST: config.content_host,
    MEASUREMENT_ID: config.measurement_id,
    SPONSOR_LINKS: [config.sponsor_open_collective, config.sponsor_liberapay].filter(Boolean).map((url) => ({ label: url, url })),
  };
});

let fetch: ReturnType<typeof vi.fn>;
beforeEach(() => {
  fetch = vi.fn(async () => new Response('{"status":"ok"}'));
  vi.stubGlobal('fetch', fetch);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the default build', () => {
  it('leaves the three addresses and the sponsor accounts empty', () => {
    expect([shipped.api_endpoint, shipped.content_host, shipped.measurement_id]).toEqual(['', '', '']);
    expect([shipped.sponsor_open_collective, shipped.sponsor_liberapay]).toEqual(['', '']);
  });

  it('starts, hands over and shows the home page without one request or beacon', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    // What a previous run with an unreachable service left behind.
    localStorage.setItem('system_info', JSON.stringify({ is_online: false, offline_reason: 'nap time', offline_reload_option: true }));
    const splashShell = useFakeShell({
      label: 'splashscreen',
      os: { arch: 'x86_64', platform: 'linux', type: 'Linux', version: '6.1.0' },
      replies: { get_machine_id: { value: 'MID-1' }, get_default_interface: { value: '{}' }, close_splashscreen: { value: null } },
    });
    const splash = await mountWithApp(App, { path: '/splash' });
    await flushPromises();
    expect(splash.wrapper.find('.splash').exists()).toBe(true);
    for (let i = 0; i < 30 && splashShell.callsOf('invoke', 'close_splashscreen').length === 0; i++) {
      vi.advanceTimersByTime(250);
      await flushPromises();
    }
    expect(splashShell.callsOf('invoke', 'close_splashscreen')).toHaveLength(1);
    const store = useMainStore();
    expect(store.system_info.is_online).toBe(true);
    splash.wrapper.unmount();

    useFakeShell({ label: 'main' });
    const { wrapper } = await mountWithApp(App, { path: '/' });
    await flushPromises();
    expect(wrapper.find('.offline').exists()).toBe(false);
    expect(wrapper.find('.home-page').exists()).toBe(true);
    expect(wrapper.find('[data-test="news-list"]').exists()).toBe(false);
    expect(wrapper.find('.announcement').exists()).toBe(false);
    expect(wrapper.find('[data-test="to-sponsor"]').exists()).toBe(false);
    expect(wrapper.find('.news').exists()).toBe(false);
    expect(wrapper.text()).toContain('What do you want to debug today');
    expect(fetch).not.toHaveBeenCalled();
    expect(globalThis.__beacons).toEqual([]);
  });

  it('"Try Again" on a stale offline screen lets the user in without a request', async () => {
    localStorage.setItem('system_info', JSON.stringify({ is_online: false, offline_reason: 'nap time', offline_reload_option: true }));
    const { wrapper } = await mountWithApp(App, { path: '/about' });
    await wrapper.get('[data-test="try-again"]').trigger('click');
    await flushPromises();
    expect(wrapper.find('.about-page').exists()).toBe(true);
    expect(await check_online(useMainStore().api_endpoint, 'M', '1.2.4')).toMatchObject({ is_online: true });
    expect(fetch).not.toHaveBeenCalled();
  });

  it('the schema explorer says that no schema service is configured and asks no one', async () => {
    const store = useMainStore();
    store.cache.sp_schemas = { 'iglu:a/b/jsonschema/1-0-0': { id: 'iglu:a/b/jsonschema/1-0-0', origin: 'iglu', vendor: 'a', name: 'b', type: 'jsonschema', version: '1-0-0', schema: null } };
    await loadSchemaList(store);
    await loadSchemaDetails(store, 'iglu:a/b/jsonschema/1-0-0');
    const Host = defineComponent(() => () => [h(SnowPlow, { requests: [], platform: 'ios' }), h(ModalsContainer)]);
    const { wrapper } = await mountWithApp(Host);
    await wrapper.get('[data-test="open-explorer"]').trigger('click');
    await flushPromises();
    expect(document.querySelector('[data-test="no-schema-service"]')?.textContent?.trim()).toBe(
      'No schema service is configured in this build, so no schemas can be listed or loaded.',
    );
    expect(document.querySelector('[data-test="schema-select"]')).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('the About page says that no usage events are sent', async () => {
    localStorage.setItem('system_info', JSON.stringify({ is_online: true }));
    const { wrapper } = await mountWithApp(App, { path: '/about' });
    expect(wrapper.get('.faq').text()).toContain('No. This build has no usage telemetry configured, so it sends no usage events at all.');
    expect(globalThis.__beacons).toEqual([]);
  });

  it('the set-up pages offer no how-to video, having no content host to play it from', async () => {
    localStorage.setItem('system_info', JSON.stringify({ is_online: true }));
    useFakeShell({ label: 'main', replies: { start_proxy: { pending: true } } });
    const { wrapper, router } = await mountWithApp(App, { path: '/ios-setup' });
    await flushPromises();
    expect(wrapper.find('[data-test="ios-step-1"]').exists()).toBe(true);
    expect(wrapper.find('[data-test="how-to-video"]').exists()).toBe(false);
    await router.push('/android-setup');
    await flushPromises();
    expect(wrapper.find('[data-test="android-step-1"]').exists()).toBe(true);
    expect(wrapper.find('[data-test="how-to-video"]').exists()).toBe(false);
  });
});
