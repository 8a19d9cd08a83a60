import { afterEach, describe, expect, it, vi } from 'vitest';
import Offline from '@/components/Offline.vue';
import { check_online, DEFAULT_OFFLINE_REASON, ONLINE_CHECK_TIMEOUT_MS } from '@/services/online';
import { useMainStore } from '@/stores/main';
import { flushPromises, mountWithApp } from './helpers';

type Answer = { status: number; body: string } | 'network-error';

function stubService(answer: Answer) {
  const seen: Request[] = [];
  vi.stubGlobal('fetch', async (input: RequestInfo, init?: RequestInit) => {
    seen.push(new Request(input, init));
    if (answer === 'network-error') throw new TypeError('Failed to fetch');
    return new Response(answer.body, { status: answer.status, headers: { 'content-type': 'application/json' } });
  });
  return seen;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// A service that takes the request and never answers; the request's signal is recorded.
function stubHangingService() {
  const signals: AbortSignal[] = [];
  vi.stubGlobal('fetch', (_input: RequestInfo, init?: RequestInit) => {
    if (init?.signal) signals.push(init.signal);
    return new Promise(() => {});
  });
  return signals;
}

describe('check_online', () => {
  const ok = (body: unknown) => ({ status: 200, body: JSON.stringify(body) });
  it.each<[string, Answer, { is_online: boolean; reason: string; reload: boolean }]>([
    ['ok with no other field', ok({ status: 'ok' }), { is_online: true, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['refused with a reason and no reload', ok({ status: 'eol', reason: 'Please update', reload: false }), { is_online: false, reason: 'Please update', reload: false }],
    ['refused with an empty reason', ok({ status: 'no', reason: '' }), { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['refused with reload null', ok({ status: 'no', reason: 'x', reload: null }), { is_online: false, reason: 'x', reload: true }],
    ['a reason that is not text', ok({ status: 'no', reason: 42 }), { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['ok text in another case', ok({ status: 'OK' }), { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['an error status', { status: 503, body: '{"status":"ok"}' }, { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['a body that is not JSON', { status: 200, body: '<html>gateway</html>' }, { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['JSON null', { status: 200, body: 'null' }, { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
    ['no network', 'network-error', { is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true }],
  ])('%s', async (_name, answer, expected) => {
    stubService(answer);
    expect(await check_online('https://api.example.test', 'M1', '1.2.4')).toEqual(expected);
  });

  it('sends the machine id and version headers, "null" without a machine id', async () => {
    const seen = stubService(ok({ status: 'ok' }));
    await check_online('https://api.example.test', 'MID-42', '1.2.4');
    await check_online('https://api.example.test', null, '1.2.4');
    expect(seen.map((r) => [r.method, r.url, r.headers.get('Wemko-Auth'), r.headers.get('Wemko-Version')])).toEqual([
      ['GET', 'https://api.example.test/api/ping', 'MID-42', '1.2.4'],
      ['GET', 'https://api.example.test/api/ping', 'null', '1.2.4'],
    ]);
  });

  it('counts a service that does not answer within the time limit as offline, and drops the request', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const signals = stubHangingService();
    let result: unknown = null;
    check_online('https://api.example.test', 'M1', '1.2.4').then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(ONLINE_CHECK_TIMEOUT_MS - 1);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ is_online: false, reason: DEFAULT_OFFLINE_REASON, reload: true });
    expect(signals.map((s) => s.aborted)).toEqual([true]);
  });

  it('asks no one and lets the user in when no service address is configured', async () => {
    const seen = stubService('network-error');
    expect(await check_online('', 'M1', '1.2.4')).toEqual({ is_online: true, reason: DEFAULT_OFFLINE_REASON, reload: true });
    expect(seen).toEqual([]);
  });
});

describe('Offline screen', () => {
  it('"Try Again" comes back after the time limit when the network hangs', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    stubHangingService();
    const { wrapper } = await mountWithApp(Offline);
    await wrapper.get('[data-test="try-again"]').trigger('click');
    await flushPromises();
    expect(wrapper.find('[data-test="try-again-busy"]').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(ONLINE_CHECK_TIMEOUT_MS + 999);
    expect(wrapper.find('[data-test="try-again-busy"]').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(wrapper.find('[data-test="try-again"]').exists()).toBe(true);
    expect(useMainStore().system_info).toMatchObject({ is_online: false, offline_reason: DEFAULT_OFFLINE_REASON, offline_reload_option: true });
  });
});
