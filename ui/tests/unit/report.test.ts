import { afterEach, describe, expect, it, vi } from 'vitest';
import { h } from 'vue';
import { mount } from '@vue/test-utils';
import Report from '@/pages/Report.vue';
import Ios from '@/pages/Ios.vue';
import Details from '@/components/Details.vue';
import ObjectExporer from '@/components/ObjectExporer.vue';
import ReportsHeader from '@/components/ReportsHeader.vue';
import { toolsFor } from '@/reports/registry';
import { useMainStore } from '@/stores/main';
import { isDark } from '@/services/colorMode';
import { pageLocation } from '@/telemetry';
import type { Hit } from '@/types/hit';
import { infoToast } from '@/services/toast';
import { flushPromises, makeHit, mountWithApp, useFakeShell } from './helpers';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

const hit = (vendorId: string | undefined, n: number): Hit => ({ ...makeHit(`https://h${n}.example.com/`), vendorId });

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('Report page', () => {
  it.each([
    ['ios', ['Firebase', 'Universal Analytics', 'SnowPlow', 'Adobe Analytics']],
    ['android', ['Firebase', 'Universal Analytics']],
  ])('offers the tabs of %s in registry order', async (platform, labels) => {
    const { wrapper } = await mountWithApp(Report, { path: `/report/${platform}`, props: { platform } });
    expect(wrapper.findAll('.report-tab').map((t) => t.text())).toEqual(labels);
    expect(wrapper.find('.report-tab-active').text()).toBe('Firebase');
  });

  it('offers nothing on another platform and never piwikpro', () => {
    expect(toolsFor('windows')).toEqual([]);
    expect(toolsFor('ios')).not.toContain('piwikpro');
  });

  it('sends screen_view on show and on each tab change, and shows the chosen view', async () => {
    const store = useMainStore();
    const track = vi.spyOn(store.ga4track, 'trackEvent');
    store.data.hits = [{ ...makeHit('https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=pageview&dp=/h1'), vendorId: 'ga3' }, hit('firebase', 2)];
    const { wrapper } = await mountWithApp(Report, { path: '/report/ios', props: { platform: 'ios' } });
    await wrapper.get('[data-tool="ga3"]').trigger('click');
    await flushPromises();
    expect(track.mock.calls).toEqual([
      ['screen_view', { page_location: pageLocation('/report'), screen_name: 'report/firebase', screen_class: 'report/firebase' }],
      ['screen_view', { page_location: pageLocation('/report'), screen_name: 'report/ga3', screen_class: 'report/ga3' }],
    ]);
    expect(wrapper.find('.report-tab-active').text()).toBe('Universal Analytics');
    await vi.waitFor(() => expect(wrapper.get('[data-vendor="ga3"]').text()).toContain('pageview → /h1'), { timeout: 5000 });
  });
});

describe('legacy Ios view', () => {
  it('marks the platform, offers Firebase and SnowPlow without a device menu, and asks for set-up until the proxy runs', async () => {
    const store = useMainStore();
    const { wrapper } = await mountWithApp(Ios, { path: '/ios' });
    expect(store.data.current_platform).toBe('ios');
    expect(wrapper.findAll('.report-tab').map((t) => t.text())).toEqual(['Firebase', 'SnowPlow']);
    expect(wrapper.find('[data-test="device-menu"]').exists()).toBe(false);
    expect(wrapper.text()).toContain('Hey, is this your first time debugging on this device?');
    store.proxy.enabled = true;
    await flushPromises();
    await vi.waitFor(() => expect(wrapper.find('.waiting-for-hits').exists()).toBe(true));
  });
});

describe('ReportsHeader', () => {
  it('Clear removes only the active vendor, keeping the order and hits without a vendor', async () => {
    const store = useMainStore();
    store.data.hits = [hit('firebase', 1), hit('ga3', 2), hit(undefined, 3), hit('snowplow', 4), hit('firebase', 5), hit('adobeanalytics', 6)];
    const { wrapper } = await mountWithApp(ReportsHeader, { props: { platform: 'ios', activeTool: 'firebase', toolsList: toolsFor('ios') } });
    await wrapper.get('[data-test="clear"]').trigger('click');
    expect(store.data.hits.map((x) => [x.vendorId, x.request.url])).toEqual([
      ['ga3', 'https://h2.example.com/'],
      [undefined, 'https://h3.example.com/'],
      ['snowplow', 'https://h4.example.com/'],
      ['adobeanalytics', 'https://h6.example.com/'],
    ]);
  });

  it('has no device menu on an unknown platform', async () => {
    const { wrapper } = await mountWithApp(ReportsHeader, { props: { toolsList: ['firebase'] } });
    expect(wrapper.find('[data-test="device-menu"]').exists()).toBe(false);
  });

  it.each([
    [0, true, 'Always Stay On Enabled'],
    [1, true, 'Something failed while turnin on the Stay On Feature'],
  ])('Stay On from the Android menu (exit %i) keeps the new value', async (code, expected, toast) => {
    const fake = useFakeShell();
    fake.onSidecar(() => ({ code }));
    const store = useMainStore();
    store.adb.device = { id: 'd', state: 'device', transport_id: '7' };
    const { wrapper } = await mountWithApp(ReportsHeader, { props: { platform: 'android', activeTool: 'firebase', toolsList: toolsFor('android') } });
    await wrapper.get('[data-test="device-menu"]').trigger('click');
    const item = await vi.waitFor(() => {
      const found = [...document.querySelectorAll<HTMLButtonElement>('.menu-item')].find((b) => b.textContent!.includes('Stay On'));
      if (!found) throw new Error('menu not open');
      return found;
    });
    expect(item.textContent!.trim()).toBe('Enable Stay On');
    item.click();
    await flushPromises();
    expect(store.adb.stayOn).toBe(expected);
    expect(fake.callsOf('execute').at(-1)!.args).toEqual(['-t', '7', 'shell', 'svc', 'power', 'stayon', 'true']);
    expect(infoToast).toHaveBeenLastCalledWith(toast, 1000);
  });
});

describe('Details', () => {
  it.each([
    [undefined, null],
    [0, null],
    [3, '3'],
  ])('counterBadge %s shows badge %s', (counterBadge, badge) => {
    const wrapper = mount(Details, { props: { title: 'Events', counterBadge } });
    expect(wrapper.find('.details-badge').exists() ? wrapper.get('.details-badge').text() : null).toBe(badge);
  });

  it('shows the title as text and keeps its own open state', async () => {
    const wrapper = mount(Details, { props: { title: '<img src=x onerror=alert(1)>', open: false }, slots: { default: () => h('p', 'body') } });
    expect(wrapper.find('summary img').exists()).toBe(false);
    expect(wrapper.get('.details-title').text()).toBe('<img src=x onerror=alert(1)>');
    expect(wrapper.find('.details-body').exists()).toBe(false);
    await wrapper.get('summary').trigger('click');
    expect(wrapper.find('.details-body').text()).toBe('body');
    await wrapper.setProps({ open: false });
    expect(wrapper.find('.details-body').exists()).toBe(true);
  });
});

describe('ObjectExporer', () => {
  it('copies the object as 4-space JSON, reports it and shows COPIED for 1750 ms', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const fake = useFakeShell();
    const store = useMainStore();
    const track = vi.spyOn(store.ga4track, 'trackEvent');
    const data = { a: [1, { b: [true, null] }], s: 'x' };
    const { wrapper } = await mountWithApp(ObjectExporer, { props: { data } });
    await wrapper.get('.oe-copy').trigger('click');
    await flushPromises();
    expect(fake.clipboardText).toBe(JSON.stringify(data, null, 4));
    expect(fake.clipboardText).toContain('\n        {\n            "b": [');
    expect(track).toHaveBeenCalledWith('copy_to_clipboard');
    expect(wrapper.get('.oe-copy').text()).toBe('COPIED');
    vi.advanceTimersByTime(1749);
    await flushPromises();
    expect(wrapper.get('.oe-copy').text()).toBe('COPIED');
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(wrapper.get('.oe-copy').text()).not.toContain('COPIED');
  });

  it('shows a 500-item list as its first 300 items, with item-count badges', async () => {
    const { wrapper } = await mountWithApp(ObjectExporer, { props: { data: { list: Array.from({ length: 500 }, (_, i) => i) }, openLevel: 3 } });
    const ranges = wrapper.findAll('.json-formatter-range').map((r) => r.text());
    expect(ranges[0]).toBe('[0 … 299]');
    expect(wrapper.findAll('.oe-badge').map((b) => b.text())).toEqual(['1', '500']);
  });

  it('draws values as text, follows the colour mode and rebuilds on new data', async () => {
    isDark.value = false;
    const { wrapper } = await mountWithApp(ObjectExporer, { props: { data: { v: '<b>bold</b>', link: 'https://x.example/' }, showBadge: false } });
    expect(wrapper.find('.oe-tree b').exists()).toBe(false);
    expect(wrapper.text()).toContain('"<b>bold</b>"');
    expect(wrapper.find('.oe-badge').exists()).toBe(false);
    expect(wrapper.find('.json-formatter-dark').exists()).toBe(false);
    isDark.value = true;
    await flushPromises();
    expect(wrapper.find('.json-formatter-dark').exists()).toBe(true);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    wrapper.get('.oe-tree a[href]').element.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await wrapper.setProps({ data: { other: 1 } });
    expect(wrapper.text()).toContain('other');
    expect(wrapper.text()).not.toContain('bold');
    isDark.value = false;
  });
});
