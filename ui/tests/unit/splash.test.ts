import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SplashScreen from '@/pages/SplashScreen.vue';
import { useMainStore } from '@/stores/main';
import { flushPromises, mountWithApp, useFakeShell } from './helpers';

type Ping = 'ok' | 'refused' | 'pending';

function stubPing(ping: Ping) {
  vi.stubGlobal('fetch', (input: RequestInfo) => {
    if (ping === 'pending') return new Promise(() => {});
    const body = ping === 'ok' ? { status: 'ok' } : { status: 'no', reason: 'Update <b>now</b>', reload: false };
    return Promise.resolve(new Response(JSON.stringify(body), { status: String(input).endsWith('/api/ping') ? 200 : 404 }));
  });
}

function splashShell(defaultInterface: unknown = '{"ipv4":"192.168.1.20","ipv6":"fe80::1"}') {
  return useFakeShell({
    label: 'splashscreen',
    os: { arch: 'x86_64', platform: 'linux', type: 'Linux', version: '6.1.0' },
    replies: {
      get_machine_id: { value: 'MID-1' },
      get_default_interface: typeof defaultInterface === 'string' ? { value: defaultInterface } : { error: 'no interface' },
      close_splashscreen: { value: null },
    },
  });
}

async function mountSplash() {
  const { wrapper } = await mountWithApp(SplashScreen, { path: '/splash' });
  const text = (sel: string) => wrapper.get(`[data-test="${sel}"]`).text();
  return { wrapper, text };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('splash gathering', () => {
  it('gathers the facts in order into system_info and takes over the ping answer', async () => {
    const fake = splashShell();
    stubPing('refused');
    await mountSplash();
    await flushPromises();
    const store = useMainStore();
    expect(fake.callsOf('invoke').map((c) => c.name)).toEqual(['get_machine_id', 'get_default_interface']);
    expect(store.system_info).toEqual({
      mid: 'MID-1',
      arch: 'x86_64',
      platform: 'linux',
      os_type: 'Linux',
      os_version: '6.1.0',
      network: { default_interface: { ipv4: '192.168.1.20', ipv6: 'fe80::1' } },
      is_online: false,
      offline_reason: 'Update <b>now</b>',
      offline_reload_option: false,
      eol: '\n',
    });
    expect(JSON.parse(localStorage.getItem('system_info')!).mid).toBe('MID-1');
  });

  it.each([
    ['"{}"', '{}', {}],
    ['a rejection', null, null],
    ['text that is not JSON', 'eth0', null],
  ])('get_default_interface answering %s', async (_n, reply, expected) => {
    splashShell(reply);
    stubPing('ok');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mountSplash();
    await flushPromises();
    const store = useMainStore();
    expect(store.system_info.network!.default_interface).toEqual(expected);
    expect(store.system_info.is_online).toBe(true);
    expect(error).toHaveBeenCalledTimes(expected === null ? 1 : 0);
  });
});

describe('splash gathering with a fact missing', () => {
  it.each([
    ['the machine id', 'mid'],
    ['the system version', 'os_version'],
  ] as const)('without %s still replaces what the previous run left and runs the online check', async (_n, field) => {
    // The previous run ended online.
    localStorage.setItem('system_info', JSON.stringify({ mid: 'OLD', os_version: '5.0', is_online: true, offline_reason: null, offline_reload_option: true }));
    const fake = splashShell();
    if (field === 'mid')
      fake.reply('get_machine_id', () => {
        throw 'no machine id';
      });
    else vi.spyOn(fake.os, 'version').mockRejectedValue(new Error('no version'));
    stubPing('refused');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mountSplash();
    await flushPromises();
    const store = useMainStore();
    expect(store.system_info[field]).toBeNull();
    expect(store.system_info).toMatchObject({ is_online: false, offline_reason: 'Update <b>now</b>', offline_reload_option: false });
    expect(store.system_info.mid).toBe(field === 'mid' ? null : 'MID-1');
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe('splash progress', () => {
  it('walks the thresholds and closes the splash 600 ms after 100 once the checks are done', async () => {
    const fake = splashShell();
    stubPing('ok');
    vi.spyOn(Math, 'random').mockReturnValue(0); // +5 per tick
    const { text } = await mountSplash();
    await flushPromises();
    expect(text('status')).toBe('Loading Orvalis ...');
    const seen: Array<[string, string]> = [];
    for (let i = 0; i < 20; i++) {
      vi.advanceTimersByTime(250);
      await flushPromises();
      seen.push([text('progress'), text('status')]);
    }
    expect(seen[0]).toEqual(['5%', 'Checking internet conection ...']);
    expect(seen[1]).toEqual(['10%', 'Checking internet conection ...']);
    expect(seen[2]).toEqual(['15%', 'Checking internet conection ...']); // 11 to 50 keep the text
    expect(seen[10]).toEqual(['55%', 'Decrunching ...']);
    expect(seen[18]).toEqual(['95%', 'Decrunching ...']);
    expect(seen[19]).toEqual(['100%', "It's now or never!"]);
    vi.advanceTimersByTime(599);
    expect(fake.callsOf('invoke', 'close_splashscreen')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(fake.callsOf('invoke', 'close_splashscreen')).toHaveLength(1);
    vi.advanceTimersByTime(5000);
    await flushPromises();
    expect(text('progress')).toBe('100%');
    expect(fake.callsOf('invoke', 'close_splashscreen')).toHaveLength(1);
  });

  it('holds at 99 while a check is pending and hands over after the eleventh held tick', async () => {
    const fake = splashShell();
    stubPing('pending');
    vi.spyOn(Math, 'random').mockReturnValue(0.99); // +11 per tick
    const { text } = await mountSplash();
    const shown: number[] = [];
    for (let i = 0; i < 9; i++) {
      vi.advanceTimersByTime(250);
      await flushPromises();
      shown.push(parseInt(text('progress')));
    }
    expect(shown).toEqual([11, 22, 33, 44, 55, 66, 77, 88, 99]); // the 9th tick is the first held one
    for (let held = 2; held <= 10; held++) {
      vi.advanceTimersByTime(250);
      await flushPromises();
      expect([held, text('progress'), text('status')]).toEqual([held, '99%', "It's now or never!"]);
    }
    vi.advanceTimersByTime(250);
    await flushPromises();
    expect(text('progress')).toBe('100%');
    vi.advanceTimersByTime(600);
    expect(fake.callsOf('invoke', 'close_splashscreen')).toHaveLength(1);
    vi.advanceTimersByTime(5000);
    expect(fake.callsOf('invoke', 'close_splashscreen')).toHaveLength(1);
  });
});
