import { createFakeShell, type FakeShell, type FakeShellConfig } from './fake';

declare global {
  interface Window {
    __ORVALIS_FAKE_CONFIG__?: FakeShellConfig;
    __fakeShell?: FakeShell;
  }
}

/** The fake for a page without the desktop bridge, scripted by `window.__ORVALIS_FAKE_CONFIG__`
 * and reachable as `window.__fakeShell` (browser tests drive it from there). */
export function installFakeShellFromWindow(): FakeShell {
  console.warn('no desktop shell bridge: using the fake shell');
  const fake = createFakeShell(window.__ORVALIS_FAKE_CONFIG__);
  window.__fakeShell = fake;
  return fake;
}
