import { createBridgeShell, type NativeBridge } from './bridge';
import type { Shell } from './types';

export type * from './types';
export { SIDECAR_ADB } from '../settings';

declare global {
  interface Window {
    __ORVALIS_BRIDGE__?: NativeBridge;
  }
}

let current: Shell | null = null;

/**
 * The shell of this page. In the desktop web view it wraps the injected bridge; elsewhere
 * (dev server, browser tests) `installShell` must have put a fake in place first.
 */
export function useShell(): Shell {
  if (!current) {
    if (!window.__ORVALIS_BRIDGE__) throw new Error('no desktop shell bridge and no shell installed');
    current = createBridgeShell(window.__ORVALIS_BRIDGE__);
  }
  return current;
}

/** Puts a shell in place (tests install a FakeShell). */
export function installShell(shell: Shell): void {
  current = shell;
}

/** True when the page runs inside the desktop shell. */
export function hasNativeBridge(): boolean {
  return !!window.__ORVALIS_BRIDGE__;
}

/**
 * Proxy so modules can `import { shell } from '@/shell'` and call `shell.invoke(...)`; the
 * shell is looked up at call time, so tests may install a fake after import.
 */
export const shell: Shell = new Proxy({} as Shell, {
  get: (_t, key) => Reflect.get(useShell(), key),
});
