import type { AdbDevice, AdbPackage } from '@/types/adb';

/** Device listing in the bridge's output order, by id. */
export type DeviceListing = Map<string, AdbDevice>;

function nonEmptyLines(text: string): string[] {
  return text.split(/[\r\n]+/).filter((line) => line !== '');
}

/**
 * Output of `devices -l`: a heading, then one line per device: id, state, one token that is
 * skipped, then key:value tokens (the value ends at a second ":").
 */
export function parseDeviceListing(text: string): DeviceListing {
  const listing: DeviceListing = new Map();
  for (const line of nonEmptyLines(text).slice(1)) {
    const tokens = line.trim().split(/\s+/);
    if (tokens[0] === '') continue;
    const [id, state = '', , ...pairs] = tokens;
    const device: AdbDevice = { id, state };
    for (const pair of pairs) {
      const [key, value = ''] = pair.split(':');
      device[key] = value;
    }
    listing.set(id, device);
  }
  return listing;
}

/** Output of `pm list packages -3 --show-versioncode`: "package:<name> versionCode:<code>". */
export function parsePackageListing(text: string): AdbPackage[] {
  return nonEmptyLines(text).map((line) => {
    const [head, code] = line.split(' versionCode:');
    const pkg: AdbPackage = { name: head.replace('package:', '') };
    if (code !== undefined) pkg.version_code = code;
    return pkg;
  });
}
