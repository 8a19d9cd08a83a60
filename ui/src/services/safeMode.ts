import { SAFE_MODE_TOKEN } from '@/settings';

export function safeModeUrl(port: string | number | null | undefined, on: boolean): string {
  return `http://127.0.0.1:${port}/dta/${SAFE_MODE_TOKEN}/safe-mode/${on ? 'on' : 'off'}`;
}

/**
 * Tells the running proxy whether safe mode is on: a simple no-CORS GET straight to its port.
 * The answer is opaque and not read; a failure changes nothing and is not reported.
 */
export function sendSafeMode(port: string | number | null | undefined, on: boolean): void {
  fetch(safeModeUrl(port, on), { mode: 'no-cors' }).catch(() => {});
}
