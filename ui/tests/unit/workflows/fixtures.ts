import stream from '../../fixtures/workflows/logcat-stream.txt?raw';

/** A device log as the bridge streams it: Firebase dumps for two apps and GAv4 hits among other lines. */
export const logcatStream: string = stream;

/** The message texts of the first FA-SVC dump, as the batch assembly hands them to the parser. */
export function firstDumpLines(): string[] {
  const msgs = logcatStream
    .split('\n')
    .filter((l) => l.includes(' V FA-SVC  : '))
    .map((l) => l.slice(l.indexOf(' V FA-SVC  : ') + ' V FA-SVC  : '.length));
  const start = msgs.indexOf('batch {');
  return msgs.slice(start, msgs.indexOf('}', start));
}

export const DEVICE = { id: 'emulator-5554', state: 'device', model: 'Pixel_7', device: 'emu', transport_id: '3' };

export const DEVICES_OUT = [
  'List of devices attached',
  'emulator-5554          device product:sdk model:Pixel_7 device:emu transport_id:3',
  'ABC123 unauthorized usb:1-1 transport_id:4',
  '',
].join('\n');

export const PACKAGES_OUT = 'package:com.example.shop versionCode:42\npackage:com.other.app versionCode:7\npackage:org.sample.EXAMPLE.notes versionCode:1003\n';
