import { shell } from '@/shell';
import { SAFE_MODE_TOKEN } from '@/settings';
import { errorToast } from '@/services/toast';
import type { MainStore } from '@/stores/main';

/** The header that carries this run's control key; a foreign page cannot send it without a preflight the proxy refuses. */
export const CONTROL_KEY_HEADER = 'X-Orvalis-Control';

export function safeModeUrl(port: string | number | null | undefined, on: boolean): string {
  return `http://127.0.0.1:${port}/dta/${SAFE_MODE_TOKEN}/safe-mode/${on ? 'on' : 'off'}`;
}

// The key is made by the native side for each run and given only to the application's windows.
let key: Promise<string> | null = null;
function controlKey(): Promise<string> {
  key ??= shell.invoke<string>('safe_mode_key').catch((error) => {
    key = null;
    throw error;
  });
  return key;
}

export interface Retry {
  attempts: number;
  delayMs: number;
}

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

/**
 * Tells the running proxy whether safe mode is on. Resolves true once the proxy confirmed it.
 * A proxy that does not answer yet (it reports its port while it is still coming up) is asked
 * again; a refusal, or no answer after the last attempt, shows an error and resolves false.
 */
export async function sendSafeMode(
  port: string | number | null | undefined,
  on: boolean,
  retry: Retry = { attempts: 20, delayMs: 250 },
): Promise<boolean> {
  const what = `Safe Mode could not be switched ${on ? 'on' : 'off'}`;
  for (let attempt = 1; ; attempt++) {
    let answer: Response;
    try {
      answer = await fetch(safeModeUrl(port, on), { mode: 'cors', headers: { [CONTROL_KEY_HEADER]: await controlKey() } });
    } catch {
      if (attempt >= retry.attempts) {
        errorToast(`${what}: the proxy does not answer.`, 5000, { theme: 'colored' });
        return false;
      }
      await sleep(retry.delayMs);
      continue;
    }
    if (answer.ok) return true;
    errorToast(`${what}: the proxy refused (${answer.status}).`, 5000, { theme: 'colored' });
    return false;
  }
}

/** Sends `on` to the proxy; the store's `proxy.safe_mode` follows only what the proxy confirmed. */
export async function applySafeMode(store: MainStore, on: boolean, retry?: Retry): Promise<boolean> {
  let ok = false;
  try {
    ok = await sendSafeMode(store.proxy.port, on, retry);
  } catch (error) {
    console.error('ERROR', error);
  }
  if (ok) store.proxy.safe_mode = on;
  return ok;
}
