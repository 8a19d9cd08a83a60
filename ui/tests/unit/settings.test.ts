import { afterEach, describe, expect, it, vi } from 'vitest';
import Settings from '@/pages/Settings.vue';
import { useMainStore } from '@/stores/main';
import { errorToast } from '@/services/toast';
import { SAFE_MODE_TOKEN } from '@/settings';
import { flushPromises, mountWithApp } from './helpers';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.clearAllMocks();
});

describe('Settings', () => {
  it('switching safe mode on sends exactly one control request to the proxy port', async () => {
    const fetch = vi.fn(async () => new Response(null));
    vi.stubGlobal('fetch', fetch);
    const store = useMainStore();
    store.proxy.enabled = true;
    store.proxy.port = '7778';
    const { wrapper } = await mountWithApp(Settings, { path: '/settings' });
    await wrapper.get('[data-test="safe-mode-switch"]').trigger('click');
    await flushPromises();
    expect(store.settings.safe_mode).toBe(true);
    expect(fetch.mock.calls).toEqual([[`http://127.0.0.1:7778/dta/${SAFE_MODE_TOKEN}/safe-mode/on`, { mode: 'cors', headers: { 'X-Orvalis-Control': 'fake-control-key' } }]]);
    expect(store.proxy.safe_mode).toBe(true);
    expect(JSON.parse(localStorage.getItem('settings')!)).toEqual({ safe_mode: true });
  });

  it('leaves safe mode alone and says why while the proxy is not running', async () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    const store = useMainStore();
    const { wrapper } = await mountWithApp(Settings, { path: '/settings' });
    await wrapper.get('[data-test="safe-mode-switch"]').trigger('click');
    expect(store.settings.safe_mode).toBe(false);
    expect(fetch).not.toHaveBeenCalled();
    expect(errorToast).toHaveBeenCalledWith('Proxy needs to be running first!', 2500, { theme: 'colored' });
  });

  it('shows a stored settings record without safe_mode as off', async () => {
    localStorage.setItem('settings', '{}');
    const { wrapper } = await mountWithApp(Settings, { path: '/settings' });
    expect(wrapper.get('[data-test="safe-mode-switch"]').attributes('aria-checked')).toBe('false');
  });

  it('lists the vendors with their platforms and system details with n/a for what is missing', async () => {
    localStorage.setItem(
      'system_info',
      JSON.stringify({ is_online: true, os_type: 'Darwin', os_version: '', arch: 'x86_64', network: { default_interface: { ipv4: '192.168.1.5' } } }),
    );
    const { wrapper } = await mountWithApp(Settings, { path: '/settings' });
    const rows = wrapper.findAll('.vendor-list li').map((li) => [li.text(), li.findAll('svg').length]);
    expect(rows).toEqual([
      ['Firebase Analytics', 2],
      ['Adobe Analytics', 1],
      ['Universal Analytics', 2],
      ['Google Tag Manager', 1],
      ['SnowPlow', 1],
    ]);
    await wrapper.get('.details summary').trigger('click');
    await flushPromises();
    const tree = wrapper.get('.oe-tree').text();
    for (const line of ['app_version:"1.2.4"', 'os_type:"Darwin"', 'os_version:"n/a"', 'platform:"n/a"', 'architecture:"x86_64"', 'ip_address_v4:"192.168.1.5"', 'ip_address_v6:"n/a"'])
      expect(tree.replace(/\s+/g, '')).toContain(line);
  });
});
