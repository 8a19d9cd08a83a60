import { ref } from 'vue';
import { shell, type ChildOutput } from '@/shell';
import { SIDECAR_ADB } from '@/settings';
import { useMainStore } from '@/stores/main';
import type { AdbPackage } from '@/types/adb';
import { parseDeviceListing, parsePackageListing, type DeviceListing } from './parse';
import { start_logcat_reader } from './logcat';

// Bridge calls are argument arrays run through the sidecar, judged by their exit code; 0 is
// success. A sidecar that cannot be run at all counts as a failed call.

export function runAdb(args: string[]): Promise<ChildOutput> {
  return shell.sidecar.execute(SIDECAR_ADB, args);
}

/** Why the bridge program could not be run at its last call; null once it ran. */
export const adbStartFailure = ref<string | null>(null);

async function exitOk(args: string[]): Promise<ChildOutput | null> {
  const out = await runAdbOutput(args);
  return out?.code === 0 ? out : null;
}

async function runAdbOutput(args: string[]): Promise<ChildOutput | null> {
  try {
    const out = await runAdb(args);
    adbStartFailure.value = null;
    return out;
  } catch (error) {
    console.error('ERROR', error);
    adbStartFailure.value = String(error);
    return null;
  }
}

/** What a failed call said, for the user: its error output, else its exit. */
function failureText(out: ChildOutput | null): string {
  if (!out) return `adb could not be started (${adbStartFailure.value ?? 'unknown error'})`;
  const said = out.stderr.trim() || out.stdout.trim();
  return said || (out.code !== null ? `adb ended with exit code ${out.code}` : `adb was stopped by signal ${out.signal}`);
}

/** "-t" and the selected device's transport id, which every device-specific call starts with. */
export function transportArgs(): string[] {
  return ['-t', useMainStore().adb.device?.transport_id ?? ''];
}

export const LOG_TAG_PROPERTIES = ['log.tag.FA', 'log.tag.GAv4', 'log.tag.GoogleTagManager', 'log.tag.FA-SVC'] as const;

// `adb shell` hands its arguments to the device's shell as one command line, so only a name
// of the form Android allows for packages may go there.
const PACKAGE_NAME = /^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$/;

export function isPackageName(name: string): boolean {
  return PACKAGE_NAME.test(name);
}

export async function adb_list_devices(): Promise<DeviceListing | null> {
  const out = await exitOk(['devices', '-l']);
  return out ? parseDeviceListing(out.stdout) : null;
}

export async function adb_list_packages(): Promise<AdbPackage[] | null> {
  const out = await exitOk([...transportArgs(), 'shell', 'pm', 'list', 'packages', '-3', '--show-versioncode']);
  return out ? parsePackageListing(out.stdout) : null;
}

/** Points the app's analytics at debug logging; once set, the device-log reader starts (not awaited). */
export async function adb_set_firebase_debug_app(packageName: string): Promise<void> {
  if (!isPackageName(packageName)) {
    console.error('ERROR', `not a package name: "${packageName}"`);
    return;
  }
  const out = await runAdbOutput([...transportArgs(), 'shell', 'setprop', 'debug.firebase.analytics.app', packageName]);
  if (out?.code === 0) start_logcat_reader().catch((error) => console.error('ERROR', error));
  else {
    const store = useMainStore();
    store.adb.problem = `Could not set the debug app ${packageName} on ${store.adb.device?.id ?? 'the device'}: ${failureText(out)}. Check that the device is connected and unlocked, then start again from Home.`;
  }
}

export async function adb_set_log_tag_verbose(property: string): Promise<void> {
  await exitOk([...transportArgs(), 'shell', 'setprop', property, 'VERBOSE']);
}

export async function adb_clear_logcat(): Promise<void> {
  await exitOk([...transportArgs(), 'logcat', '-c']);
}

export async function adb_connect(address: string, port: string): Promise<void> {
  await exitOk(['connect', `${address}:${port}`]);
}

export async function adb_pair(address: string, port: string, code: string): Promise<boolean> {
  return (await exitOk(['pair', `${address}:${port}`, code])) !== null;
}

export async function adb_start_server(): Promise<void> {
  await exitOk(['start-server']);
}

export async function adb_stay_on(on: boolean): Promise<boolean> {
  return (await exitOk([...transportArgs(), 'shell', 'svc', 'power', 'stayon', on ? 'true' : 'false'])) !== null;
}

/** Name the report header and the unload clean-up use. */
export const adbStayOn = adb_stay_on;

// The clean-up when the program ends, once per page: the device's stay-awake setting off while
// the bridge server that reaches the device still runs, then that server stopped (a device call
// after "kill-server" would only start a new server, with the device unknown to it).
const cleanups = new WeakMap<object, Promise<void>>();

export function adbCleanup(): Promise<void> {
  const store = useMainStore();
  let running = cleanups.get(store);
  if (!running) {
    running = (async () => {
      await adb_stay_on(false);
      await runAdb(['kill-server']).catch((error) => console.error('ERROR', error));
    })();
    cleanups.set(store, running);
  }
  return running;
}

/** How long closing the main window waits for the clean-up to reach adb. */
export const CLEANUP_BOUND_MS = 3000;

/** The clean-up, given at most `bound` milliseconds. */
export function adbCleanupWithin(bound = CLEANUP_BOUND_MS): Promise<void> {
  return Promise.race([adbCleanup(), new Promise<void>((resolve) => setTimeout(resolve, bound))]);
}
