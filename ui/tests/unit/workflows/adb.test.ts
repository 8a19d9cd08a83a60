import { afterEach, describe, expect, it, vi } from 'vitest';
import { parseDeviceListing, parsePackageListing } from '@/adb/parse';
import * as adb from '@/adb/commands';
import { otpKeyAction, otpPort, pairing_code, pairingQrText } from '@/adb/pairing';
import { useMainStore } from '@/stores/main';
import { SIDECAR_ADB } from '@/settings';
import { flushPromises, useFakeShell } from '../helpers';
import { DEVICE, DEVICES_OUT } from './fixtures';

afterEach(() => vi.restoreAllMocks());

describe('device listing', () => {
  it('reads id, state and the key:value tokens after the skipped third one', () => {
    const listing = parseDeviceListing(DEVICES_OUT);
    expect([...listing.keys()]).toEqual(['emulator-5554', 'ABC123']);
    expect(listing.get('emulator-5554')).toEqual({ id: 'emulator-5554', state: 'device', model: 'Pixel_7', device: 'emu', transport_id: '3' });
    expect(listing.get('ABC123')).toEqual({ id: 'ABC123', state: 'unauthorized', transport_id: '4' });
  });

  it.each([
    ['empty output', '', []],
    ['heading only', 'List of devices attached\r\n\r\n', []],
    ['CR LF and a value cut at its second ":"', 'List\r\n192.168.1.7:5555 device x model:A:B transport_id:9\r\n', [{ id: '192.168.1.7:5555', state: 'device', model: 'A', transport_id: '9' }]],
    ['a repeated id keeps the later line', 'List\nX offline a transport_id:1\nX device b transport_id:2\n', [{ id: 'X', state: 'device', transport_id: '2' }]],
    ['numeric ids stay in output order', 'List\n20 device a\n10 device a\n', [{ id: '20', state: 'device' }, { id: '10', state: 'device' }]],
  ])('%s', (_name, text, devices) => {
    expect([...parseDeviceListing(text).values()]).toEqual(devices);
  });
});

describe('package listing', () => {
  it.each([
    ['package:com.example.app versionCode:42', [{ name: 'com.example.app', version_code: '42' }]],
    ['package:com.example.app', [{ name: 'com.example.app' }]],
    ['package:a.package.b versionCode:1\r\n\r\npackage:c.d versionCode:2', [{ name: 'a.package.b', version_code: '1' }, { name: 'c.d', version_code: '2' }]],
    ['', []],
  ])('%j', (text, packages) => {
    expect(parsePackageListing(text)).toEqual(packages);
  });
});

describe('bridge command lines', () => {
  function withDevice() {
    const fake = useFakeShell();
    useMainStore().adb.device = { ...DEVICE };
    return fake;
  }

  it.each<[string, () => Promise<unknown>, string[]]>([
    ['adb_list_devices', () => adb.adb_list_devices(), ['devices', '-l']],
    ['adb_list_packages', () => adb.adb_list_packages(), ['-t', '3', 'shell', 'pm', 'list', 'packages', '-3', '--show-versioncode']],
    ['adb_set_log_tag_verbose', () => adb.adb_set_log_tag_verbose('log.tag.FA'), ['-t', '3', 'shell', 'setprop', 'log.tag.FA', 'VERBOSE']],
    ['adb_clear_logcat', () => adb.adb_clear_logcat(), ['-t', '3', 'logcat', '-c']],
    ['adb_connect', () => adb.adb_connect('192.168.1.7', '37519'), ['connect', '192.168.1.7:37519']],
    ['adb_pair', () => adb.adb_pair('192.168.1.7', '41000', 'abc123xyz9'), ['pair', '192.168.1.7:41000', 'abc123xyz9']],
    ['adb_start_server', () => adb.adb_start_server(), ['start-server']],
    ['adb_stay_on(true)', () => adb.adb_stay_on(true), ['-t', '3', 'shell', 'svc', 'power', 'stayon', 'true']],
    ['adb_stay_on(false)', () => adb.adb_stay_on(false), ['-t', '3', 'shell', 'svc', 'power', 'stayon', 'false']],
  ])('%s', async (_name, run, args) => {
    const fake = withDevice();
    await run();
    expect(fake.callsOf('execute').map((c) => [c.name, c.args])).toEqual([[SIDECAR_ADB, args]]);
  });

  it.each([
    ['exit code 0', { code: 0, stdout: DEVICES_OUT }, 2, true],
    ['exit code 1', { code: 1, stdout: DEVICES_OUT }, null, false],
    ['no exit code', { code: null, stdout: DEVICES_OUT }, null, false],
  ])('judges by the exit code: %s', async (_name, out, devices, ok) => {
    const fake = withDevice();
    fake.onSidecar(() => out);
    expect((await adb.adb_list_devices())?.size ?? null).toBe(devices);
    expect((await adb.adb_list_packages()) !== null).toBe(ok);
    expect(await adb.adb_pair('a', '1', 'c')).toBe(ok);
    expect(await adb.adb_stay_on(true)).toBe(ok);
  });

  it('counts a sidecar that cannot be run as a failed call', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = withDevice();
    fake.onSidecar(() => Promise.reject(new Error('spawn failed')));
    expect(await adb.adb_list_devices()).toBeNull();
    expect(await adb.adb_pair('a', '1', 'c')).toBe(false);
    await expect(adb.adb_connect('a', '1')).resolves.toBeUndefined();
  });

  it('sets the debug app and then starts the device-log reader, only when setting it worked', async () => {
    const fake = withDevice();
    fake.onSidecar((_p, args) => ({ code: args.includes('debug.firebase.analytics.app') && args.includes('com.fails.app') ? 1 : 0 }));
    await adb.adb_set_firebase_debug_app('com.example.shop');
    await flushPromises();
    expect(fake.callsOf('execute')[0].args).toEqual(['-t', '3', 'shell', 'setprop', 'debug.firebase.analytics.app', 'com.example.shop']);
    expect(fake.callsOf('spawn')).toHaveLength(1);

    await adb.adb_set_firebase_debug_app('com.fails.app');
    await flushPromises();
    expect(fake.callsOf('spawn')).toHaveLength(1);
  });

  it('passes no text to the device shell that is not a package name', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = withDevice();
    for (const name of ['com.example;reboot', 'com.example app', '$(id).x', 'noDots', '']) await adb.adb_set_firebase_debug_app(name);
    expect(fake.callsOf('execute')).toHaveLength(0);
    expect(['com.example.app', 'org.sample.EXAMPLE.notes', 'a_b.c1'].every(adb.isPackageName)).toBe(true);
  });
});

describe('Wi-Fi pairing', () => {
  it('draws the code from the secure random source, always at its full length', () => {
    const draw = vi.spyOn(crypto, 'getRandomValues');
    const random = vi.spyOn(Math, 'random');
    const codes = Array.from({ length: 200 }, () => pairing_code());
    expect(draw).toHaveBeenCalled();
    expect(random).not.toHaveBeenCalled();
    for (const code of codes) expect(code).toMatch(/^[0-9a-z]{10}$/);
    expect(new Set(codes).size).toBe(codes.length);
  });

  it('maps bytes to characters without favouring any, drawing again past the last whole 36', () => {
    const batches = [
      [0, 35, 36, 251, 252, 255, 71, 1, 2, 3],
      [4, 5, 6, 7, 8, 9, 10, 11, 12, 13],
    ];
    const fill = (bytes: Uint8Array) => {
      bytes.set(batches.shift()!);
      return bytes;
    };
    // 252 and 255 are dropped; 251 % 36 = 35
    expect(pairing_code(fill)).toBe('0z0zz12345');
  });

  it('puts the code into the QR text', () => {
    expect(pairingQrText('k3j9x0a1b2')).toBe('WIFI:T:ADB;S:Orvalis;P:k3j9x0a1b2;;');
  });

  it.each<[number, string, string, string, ReturnType<typeof otpKeyAction>]>([
    [0, '', '3', 'Digit3', { kind: 'set', value: '3', to: 1 }],
    [2, '', '7', 'Numpad7', { kind: 'set', value: '7', to: 3 }],
    [1, '', 'End', 'Numpad1', { kind: 'set', value: '1', to: 2 }],
    [4, '', '9', 'Digit9', { kind: 'set', value: '9', to: null }],
    [1, '5', '8', 'Digit8', { kind: 'set', value: '8', to: 2 }],
    [0, '', 'ArrowRight', 'ArrowRight', { kind: 'focus', to: 1 }],
    [3, '', 'ArrowLeft', 'ArrowLeft', { kind: 'focus', to: 2 }],
    [0, '', 'ArrowLeft', 'ArrowLeft', { kind: 'block' }],
    [4, '', 'ArrowRight', 'ArrowRight', { kind: 'block' }],
    [2, '4', 'Backspace', 'Backspace', { kind: 'clear' }],
    [2, '', 'Backspace', 'Backspace', { kind: 'focus', to: 1 }],
    [0, '', 'Backspace', 'Backspace', { kind: 'block' }],
    [1, '', 'a', 'KeyA', { kind: 'block' }],
    [1, '', 'Tab', 'Tab', { kind: 'block' }],
    [4, '9', 'Backspace', 'Backspace', { kind: 'native' }],
    [4, '9', 'ArrowLeft', 'ArrowLeft', { kind: 'native' }],
  ])('box %i holding %j, key %s (%s)', (index, value, key, code, action) => {
    expect(otpKeyAction(index, value, key, code)).toEqual(action);
  });

  it.each([
    [['3', '7', '5', '1', '9'], '37519'],
    [['3', '7', '', '1', '9'], null],
    [['', '', '', '', ''], null],
  ])('boxes %j give the port %j', (boxes, port) => expect(otpPort(boxes)).toBe(port));
});
