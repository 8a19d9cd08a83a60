import { afterEach, describe, expect, it, vi } from 'vitest';
import ProxyFooter from '@/components/ProxyFooter.vue';
import Settings from '@/pages/Settings.vue';
import { handleProxyEvent } from '@/intake/intake';
import { sendSafeMode } from '@/services/safeMode';
import { errorToast } from '@/services/toast';
import { useMainStore } from '@/stores/main';
import { flushPromises, mountWithApp } from './helpers';

vi.mock('@/services/toast', () => ({ infoToast: vi.fn(), errorToast: vi.fn() }));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.clearAllMocks();
});

const quick = { attempts: 3, delayMs: 1 };
const notListening = () => Promise.reject(new TypeError('Failed to fetch'));

describe('the safe-mode control request', () => {
  it('is asked again while the proxy does not answer yet, and confirmed once it does', async () => {
    const fetch = vi.fn().mockImplementationOnce(notListening).mockImplementationOnce(notListening).mockResolvedValue(new Response('{}'));
    vi.stubGlobal('fetch', fetch);
    expect(await sendSafeMode('7778', true, quick)).toBe(true);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(errorToast).not.toHaveBeenCalled();
  });

  it.each([
    ['a refusal', () => Promise.resolve(new Response('safe-mode control refused\n', { status: 403 })), 1, 'Safe Mode could not be switched on: the proxy refused (403).'],
    ['no answer at all', notListening, 3, 'Safe Mode could not be switched on: the proxy does not answer.'],
  ])('after %s shows an error and reports no change', async (_name, answer, calls, text) => {
    const fetch = vi.fn(answer);
    vi.stubGlobal('fetch', fetch);
    expect(await sendSafeMode('7778', true, quick)).toBe(false);
    expect(fetch).toHaveBeenCalledTimes(calls);
    expect(errorToast).toHaveBeenCalledWith(text, 5000, { theme: 'colored' });
  });
});

describe('the shown safe-mode state', () => {
  it('is the one the proxy confirmed: the footer shows safe mode on until the proxy takes the setting', async () => {
    let answer!: (r: Response) => void;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((ok) => (answer = ok))));
    const store = useMainStore();
    const { wrapper } = await mountWithApp(ProxyFooter);
    const dot = () => wrapper.get('[data-test="safe-mode-dot"]').attributes('data-state');
    expect(dot()).toBe('off');
    handleProxyEvent(store, { event_id: 'started', data: '{"port":"7778"}' });
    await flushPromises();
    expect(dot()).toBe('on');  // the setting is off, but the proxy has not confirmed it yet
    answer(new Response('{}'));
    await vi.waitFor(() => expect(dot()).toBe('off'));
  });

  it('stays as it was when the proxy refuses a change in Settings', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('refused', { status: 403 })));
    const store = useMainStore();
    Object.assign(store.proxy, { enabled: true, port: '7778', safe_mode: false });
    const { wrapper } = await mountWithApp(Settings, { path: '/settings' });
    const toggle = () => wrapper.get('[data-test="safe-mode-switch"]');
    await toggle().trigger('click');
    await flushPromises();
    expect(errorToast).toHaveBeenCalledWith('Safe Mode could not be switched on: the proxy refused (403).', 5000, { theme: 'colored' });
    expect(toggle().attributes('aria-checked')).toBe('false');
    expect([store.proxy.safe_mode, store.settings.safe_mode]).toEqual([false, false]);
  });

  it('in Settings is the proxy\'s, not the stored setting, while the proxy runs', async () => {
    localStorage.setItem('settings', JSON.stringify({ safe_mode: false }));
    const store = useMainStore();
    Object.assign(store.proxy, { enabled: true, port: '7778', safe_mode: true });
    const { wrapper } = await mountWithApp(Settings, { path: '/settings' });
    expect(wrapper.get('[data-test="safe-mode-switch"]').attributes('aria-checked')).toBe('true');
  });
});
