import { shell, type ChildOutput } from '@/shell';
import { SIDECAR_ADB } from '@/settings';
import { useMainStore } from '@/stores/main';

// Bridge calls are judged by their exit code; 0 is success.

export function runAdb(args: string[]): Promise<ChildOutput> {
  return shell.sidecar.execute(SIDECAR_ADB, args);
}

/** "-t" and the selected device's transport id, which every device-specific call starts with. */
export function transportArgs(): string[] {
  return ['-t', useMainStore().adb.device?.transport_id ?? ''];
}

export async function adbStayOn(on: boolean): Promise<boolean> {
  const out = await runAdb([...transportArgs(), 'shell', 'svc', 'power', 'stayon', on ? 'true' : 'false']);
  return out.code === 0;
}

/** The unload clean-up: stop the bridge server, then end the device's stay-awake setting. */
export async function adbCleanup(): Promise<void> {
  await runAdb(['kill-server']);
  await adbStayOn(false);
}
