import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  createLogcatConsumer,
  logcat_hit_query,
  parse_logcat_batch,
  parse_logcat_line,
  start_logcat_reader,
  stop_logcat_reader,
} from '@/adb/logcat';
import { firebaseHit } from '@/adb/logcat';
import { hitDetails } from '@/reports/firebase/entries';
import { useMainStore } from '@/stores/main';
import { SIDECAR_ADB } from '@/settings';
import settings from '@settings';
import { flushPromises, useFakeShell } from '../helpers';
import { DEVICE, firstDumpLines, logcatStream } from './fixtures';

afterEach(() => vi.restoreAllMocks());

function quietConsole() {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  return vi.spyOn(console, 'error').mockImplementation(() => {});
}

function storeWith(pkg: string | null) {
  const store = useMainStore();
  store.adb.device = { ...DEVICE };
  store.adb.package = pkg ? { name: pkg, version_code: '42' } : null;
  return store;
}

describe('parse_logcat_line', () => {
  it.each([
    [
      '12-14 10:15:30.123  4321  4350 V FA-SVC  : batch {',
      { timeStamp: '2031-12-14T10:15:30.123Z', pid: '4321', tid: '4350', logLevel: 'V', tag: 'FA-SVC', msg: 'batch {' },
    ],
    [
      '12-14 10:15:30.123  4321  4350 V FA-SVC  :     app_id: com.example.shop',
      { timeStamp: '2031-12-14T10:15:30.123Z', pid: '4321', tid: '4350', logLevel: 'V', tag: 'FA-SVC', msg: '    app_id: com.example.shop' },
    ],
    ['01-02 03:04:05.006 V GAv4: Delivering hit: v=1', { timeStamp: '2031-01-02T03:04:05.006Z', pid: '', tid: '', logLevel: 'V', tag: 'GAv4', msg: 'Delivering hit: v=1' }],
    ['01-02 03:04:05.006  1  2 I FA      : ', { timeStamp: '2031-01-02T03:04:05.006Z', pid: '1', tid: '2', logLevel: 'I', tag: 'FA', msg: '' }],
  ])('%s', (line, record) => {
    expect(parse_logcat_line(line, 2031)).toEqual(record);
  });

  it.each(['--------- beginning of main', '', '12-14 10:15:30.12 1 2 V FA : x', '12-14 10:15:30.123 1 2 v FA : x', '12-14 10:15:30.123 1 2 V FA :x'])(
    'ignores %j',
    (line) => expect(parse_logcat_line(line)).toBeNull(),
  );

  it('dates the record in the current year', () => {
    expect(parse_logcat_line('12-14 10:15:30.123 1 2 V FA : x')!.timeStamp).toBe(`${new Date().getFullYear()}-12-14T10:15:30.123Z`);
  });
});

describe('parse_logcat_batch', () => {
  it('turns a Firebase dump into the batch tree the report reads', () => {
    const [batch] = parse_logcat_batch(firstDumpLines()).batch as Record<string, unknown>[];
    expect(batch).toEqual({
      bundles: [
        {
          protocol_version: 1,
          platform: 'android',
          gmp_version: 79000,
          gmp_app_id: '1:123456789012:android:0a1b2c3d4e5f',
          app_id: 'com.example.shop',
          app_version: '1.0',
          app_version_major: 12,
          dynamite_version: '0',
          config_version: 26,
          limited_ad_tracking: 'false',
          device_model: 'Pixel 7',
          upload_timestamp_millis: 1702548930123,
          user_properties: [
            { set_timestamp_millis: 1702548900000, name: '_fot', int_value: 1702551600000 },
            { name: 'plan', string_value: 'gold' },
          ],
          events: [
            {
              name: '_vs',
              timestamp_millis: 1702548930000,
              previous_timestamp_millis: 0,
              parameters: [
                { name: '_sc', string_value: 'MainActivity' },
                { name: '_et', int_value: 1500 },
              ],
            },
            {
              name: 'add_to_cart',
              timestamp_millis: 1702548931000,
              parameters: [
                { name: 'value', double_value: 19.99 },
                { name: 'currency', string_value: 'EUR' },
                { name: 'quantity', int_value: 0 },
              ],
            },
          ],
          audience_memberships: [{ audience_id: 7 }],
        },
        { app_id: 'com.example.shop', events: [{ name: '_s' }] },
      ],
    });
  });

  it.each([
    ['name: screen_view(_vs)', '_vs'],
    ['name: pick(a)(_b)', '_b'],
    ['name: with(parens)', 'with(parens)'],
    ['name: first_open_time(_fot)', '_fot'],
    // texts stay as the app logged them; numbers only in the fields that hold numbers
    ['string_value: 000123', '000123'],
    ['string_value: 12345678901234567891', '12345678901234567891'],
    ['string_value: 1e3', '1e3'],
    ['string_value: 0', '0'],
    ['string_value: 0x1A', '0x1A'],
    ['string_value: Summer (big) sale (_s)', 'Summer (big) sale (_s)'],
    ['string_value: screen_view(_vs)', 'screen_view(_vs)'],
    ['app_version: 1.0', '1.0'],
    ['os_version: 14', '14'],
    ['app_instance_id: 1e3400', '1e3400'],
    ['int_value: 0', 0],
    ['int_value: 0x0', 0],
    ['int_value:', ''],
    ['int_value: 1734339600000', 1734339600000],
    ['config_version: 0x1A', 26],
    ['int_value: 0o17', 15],
    ['int_value: 0b101', 5],
    ['double_value: -1.5e3', -1500],
    ['double_value: +.5', 0.5],
    ['double_value: Infinity', 'Infinity'],
    ['int_value: 12ab', '12ab'],
    ['gmp_app_id: 1:2:android:ab', '1:2:android:ab'],
    ['  spaced key  :   spaced value  ', 'spaced value'],
  ])('value line %j', (line, value) => {
    const tree = parse_logcat_batch([line]);
    expect(Object.values(tree)).toEqual([value]);
  });

  it('keeps the last of a repeated key and survives a stray closing brace', () => {
    expect(parse_logcat_batch(['}', 'a: 1', 'a: 2', '}', 'param {', 'b: x'])).toEqual({ a: '2', parameters: [{ b: 'x' }] });
  });
});

describe('the same upload from the device log and from the capture', () => {
  // name, value as the app set it, the value field it travels in
  const PARAMS: [string, string | number, string][] = [
    ['coupon', '000123', 'string_value'],
    ['order_id', '12345678901234567891', 'string_value'],
    ['size', '1e3', 'string_value'],
    ['retries', '0', 'string_value'],
    ['campaign', 'Summer (big) sale (_s)', 'string_value'],
    ['quantity', 3, 'int_value'],
    ['value', 59.9, 'double_value'],
  ];

  it('shows the same event values on both roads', () => {
    const dump = ['batch {', 'bundle {', 'app_id: com.example.shop', 'event {', 'name: purchase', 'timestamp_millis: 1718000001000'];
    for (const [name, value, field] of PARAMS) dump.push('param {', `name: ${name}`, `${field}: ${value}`, '}');
    dump.push('}', '}', '}');
    const android = firebaseHit((parse_logcat_batch(dump).batch as Record<string, unknown>[])[0]);
    const captured = {
      bundles: [
        {
          app_id: 'com.example.shop',
          events: [
            {
              name: 'purchase',
              timestamp_millis: 1718000001000,
              parameters: PARAMS.map(([name, value, field]) => ({ double_value: null, float_value: null, int_value: null, items: [], name, string_value: null, [field]: value })),
            },
          ],
        },
      ],
    };
    const ios = { ...android, request: { ...android.request, url: 'https://app-measurement.com:443/a', body: JSON.stringify(captured) } };
    const [fromLog] = hitDetails(android, 'android');
    const [fromCapture] = hitDetails(ios, 'ios');
    expect(fromLog.events[0].event_parameters).toEqual(Object.fromEntries(PARAMS.map(([name, value]) => [name, value])));
    expect(fromLog.events[0].event_parameters).toEqual(fromCapture.events[0].event_parameters);
  });
});

describe('logcat_hit_query', () => {
  it.each([
    ['v=1, t=screenview, cd=Home Screen', 'v=1&t=screenview&cd=Home%20Screen'],
    ['el=sku=A12, ev=2', 'el=sku%3DA12&ev=2'],
    ['flag, v=1', 'flag=&v=1'],
    ["dl=https://x.example/a?b=c&d, cd=Ü (ok)!*'~", "dl=https%3A%2F%2Fx.example%2Fa%3Fb%3Dc%26d&cd=%C3%9C%20(ok)!*'~"],
    ['dr=https://ref.example/p?utm_source=a&x=1, t=screenview', 'dr=https%3A%2F%2Fref.example%2Fp%3Futm_source%3Da%26x%3D1&t=screenview'],
    ['cd=Shoes, Bags, and more, t=screenview', 'cd=Shoes%2C%20Bags%2C%20and%20more&t=screenview'],
    ['a=1,b=2', 'a=1%2Cb%3D2'],
  ])('%j', (text, query) => expect(logcat_hit_query(text)).toBe(query));
});

describe('reading the device log', () => {
  it('makes one Firebase hit for the chosen app and one Universal Analytics hit per delivered hit', () => {
    quietConsole();
    const store = storeWith('com.example.shop');
    const consumer = createLogcatConsumer(store);
    consumer.chunk(logcatStream);
    consumer.end();
    const hits = store.data.hits;
    expect(hits.map((h) => h.vendorId)).toEqual(['firebase', 'ga3', 'ga3']);
    expect(store.data.stats.firebase).toEqual({ hits: 1, events: 3 });
    expect(store.data.stats.ga3).toEqual({ hits: 2, events: 2 });

    const [fb, ga] = hits;
    expect(Object.keys(fb)).toEqual(['request', 'requestId', 'response', 'vendorId', 'timeStamp']);
    const batch = JSON.parse(fb.request.body);
    expect(Object.keys(batch)).toEqual(['bundles']);
    expect(batch.bundles.map((b: { events: unknown[] }) => b.events.length)).toEqual([2, 1]);
    expect(fb.request).toMatchObject({
      body_length: fb.request.body.length,
      content_type: 'application/x-www-form-urlencoded',
      headers: [],
      method: 'POST',
      url: `https://${settings.logcat_firebase_host}:443/a`,
    });
    expect(fb.request.url.endsWith(`${settings.analytics_hosts[0]}:443/a`)).toBe(true);
    expect(fb.response).toEqual({ headers: [], status: 200 });
    expect(fb.timeStamp).toBeInstanceOf(Date);
    expect(Math.abs(fb.requestId - Date.now() / 1000)).toBeLessThan(2);

    expect(ga.request).toEqual({
      body: '',
      body_length: 0,
      content_type: 'text/plain',
      headers: [],
      method: 'GET',
      url:
        `https://${settings.logcat_ga_host}/j/collect?v=1&_v=ma12.4.0&a=1467837&t=screenview&tid=UA-12345-1` +
        '&cid=35009a79-1a05-49d7-b876-2b884d0f825b&cd=Home%20Screen&ul=en-us',
    });
    expect(settings.logcat_ga_host).toContain('google-analytics.com');
  });

  it('makes no Firebase hit while no app is chosen', () => {
    quietConsole();
    const store = storeWith(null);
    createLogcatConsumer(store).chunk(logcatStream);
    expect(store.data.hits.map((h) => h.vendorId)).toEqual(['ga3', 'ga3']);
    expect(store.data.stats.firebase).toEqual({ hits: 0, events: 0 });
  });

  it('closes a dump only at an unindented brace, and a nested "batch {" is a line of it', () => {
    quietConsole();
    const store = storeWith('a.b');
    const consumer = createLogcatConsumer(store);
    const fa = (msg: string) => `12-14 10:15:30.123  1  2 V FA-SVC  : ${msg}\n`;
    consumer.chunk(fa('batch {') + fa('  bundle {') + fa('    app_id: a.b') + fa('  }') + fa('batch {') + fa('  x: 1'));
    expect(store.data.hits).toHaveLength(0);
    consumer.chunk(fa('  }') + fa('}'));
    expect(store.data.hits).toHaveLength(1);
    const body = JSON.parse(store.data.hits[0].request.body);
    expect(body).toEqual({ bundles: [{ app_id: 'a.b' }], batch: [{ x: '1' }] });
    // the buffer was emptied: a brace alone now does nothing, a dump without bundle makes no hit
    consumer.chunk(fa('}') + fa('batch {') + fa('}'));
    expect(store.data.hits).toHaveLength(1);
  });

  it.each([
    ['7-byte chunks', (s: string) => s.match(/[\s\S]{1,7}/g)!],
    ['CR LF line ends', (s: string) => [s.replace(/\n/g, '\r\n')]],
    ['CR LF split between chunks', (s: string) => s.replace(/\n/g, '\r\n').split(/(?<=\r)/)],
  ])('loses no line to how the output is cut: %s', (_name, cut) => {
    quietConsole();
    const store = storeWith('com.example.shop');
    const consumer = createLogcatConsumer(store);
    for (const chunk of cut(logcatStream)) consumer.chunk(chunk);
    consumer.end();
    expect(store.data.hits.map((h) => h.vendorId)).toEqual(['firebase', 'ga3', 'ga3']);
    expect(JSON.parse(store.data.hits[0].request.body).bundles).toHaveLength(2);
  });

  it('a line that cannot be encoded is dropped, the next ones still count', () => {
    const error = quietConsole();
    const store = storeWith(null);
    const consumer = createLogcatConsumer(store);
    consumer.chunk('12-14 10:15:31.002 1 2 V GAv4 : Delivering hit: v=\uD800\n12-14 10:15:31.002 1 2 V GAv4 : Delivering hit: v=2\n');
    expect(store.data.hits.map((h) => h.request.url.split('?')[1])).toEqual(['v=2']);
    expect(error).toHaveBeenCalled();
  });
});

describe('start_logcat_reader', () => {
  const readerArgs = ['-t', '3', 'logcat', '-s', 'GAv4', 'FA', 'FA-SVC', 'GoogleTagManager'];
  const gaLine = '12-14 10:15:31.002 1 2 V GAv4 : Delivering hit: v=1, t=event\n';

  it('clears the log, then spawns the stream and feeds its output to the store', async () => {
    quietConsole();
    const fake = useFakeShell();
    const store = storeWith('com.example.shop');
    await start_logcat_reader();
    expect(fake.calls.filter((c) => c.kind === 'execute' || c.kind === 'spawn').map((c) => [c.kind, c.name, c.args])).toEqual([
      ['execute', SIDECAR_ADB, ['-t', '3', 'logcat', '-c']],
      ['spawn', SIDECAR_ADB, readerArgs],
    ]);
    expect(store.adb.enabled).toBe(true);
    expect(store.adb.ps?.pid).toBe(fake.children[0].pid);
    fake.children[0].stderr('noise\n');
    fake.children[0].stdout(logcatStream);
    expect(store.data.hits.map((h) => h.vendorId)).toEqual(['firebase', 'ga3', 'ga3']);
  });

  it('runs exactly one reader after leaving and starting again', async () => {
    quietConsole();
    const fake = useFakeShell();
    const store = storeWith(null);
    await start_logcat_reader();
    await stop_logcat_reader(store);
    await start_logcat_reader();
    await start_logcat_reader();
    expect(fake.children.map((c) => c.killed)).toEqual([true, true, false]);
    for (const child of fake.children) child.stdout(gaLine);
    expect(store.data.hits).toHaveLength(1);
    expect(store.adb.ps?.pid).toBe(fake.children[2].pid);
  });

  it('says the device is gone when its stream ends by itself, not when a stop or a newer reader ends it', async () => {
    quietConsole();
    const fake = useFakeShell();
    const store = storeWith(null);
    await start_logcat_reader();
    await start_logcat_reader(); // ends the first
    await stop_logcat_reader(store); // ends the second
    await start_logcat_reader();
    expect(store.adb.problem).toBeUndefined();
    fake.children[2].close(1);
    expect(store.adb.problem).toMatch(/^Device gone: \S+ no longer answers/);
    expect(store.adb.ps).toBeNull();
  });

  it('gives up a start that is still clearing the log when the reader is stopped', async () => {
    quietConsole();
    const fake = useFakeShell();
    let clearDone!: () => void;
    fake.onSidecar(() => new Promise((ok) => (clearDone = () => ok({ code: 0 }))));
    const store = storeWith(null);
    const started = start_logcat_reader();
    await flushPromises();
    await stop_logcat_reader(store);
    clearDone();
    await started;
    expect(fake.children).toHaveLength(0);
    expect(store.adb.ps).toBeNull();
  });

  it('starts even when clearing fails; spawn and process errors go to the console only', async () => {
    const error = quietConsole();
    const fake = useFakeShell();
    fake.onSidecar(() => ({ code: 1 }));
    storeWith(null);
    await start_logcat_reader();
    expect(fake.children).toHaveLength(1);
    fake.children[0].error('device gone');
    expect(error).toHaveBeenCalledWith('command error: "device gone"');

    fake.sidecar.spawn = async () => {
      throw 'no such program';
    };
    await expect(start_logcat_reader()).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith('command error: "no such program"');
  });
});
