import { ref } from 'vue';
import { shell } from '@/shell';
import { applySafeMode } from '@/services/safeMode';
import { infoToast } from '@/services/toast';
import type { MainStore } from '@/stores/main';
import type { Hit, ProxyEvent } from '@/types/hit';
import { matchVendor } from './vendorMatchers';

export const NO_PORT_NOTICE = 'Something went wrong while starting up the proxy, ports not available!';

/** The last start of the proxy failed (no port): the set-up shows that instead of waiting. */
export const proxyStartFailed = ref(false);

function takeHit(store: MainStore, hit: Hit): void {
  const vendor = matchVendor(hit);
  if (!vendor) return;
  hit.vendorId = vendor;
  store.addHit(hit);
}

/** Handles one "proxy-event"; a bad event is logged and dropped, nothing else changes. */
export function handleProxyEvent(store: MainStore, event: ProxyEvent): void {
  try {
    const data = JSON.parse(event.data);
    if (event.event_id === 'started') {
      // Without a port the proxy does not run: it is not shown as enabled, nothing is sent to it.
      if (!data?.port) {
        infoToast(NO_PORT_NOTICE, 5000, { theme: 'colored' });
        proxyStartFailed.value = true;
        store.proxy.port = null;
        store.proxy.enabled = false;
        return;
      }
      proxyStartFailed.value = false;
      store.proxy.port = data.port;
      store.proxy.enabled = true;
      // A proxy starts in safe mode; the user's setting holds once the proxy confirms it.
      store.proxy.safe_mode = true;
      void applySafeMode(store, store.settings.safe_mode === true);
    } else if (event.event_id === 'hit') {
      takeHit(store, data as Hit);
    }
  } catch (error) {
    console.error('ERROR', error);
  }
}

/** Subscribes the store to "proxy-event"; the function that ends it goes to `proxy.ps`. */
export async function subscribeHitIntake(store: MainStore): Promise<void> {
  // A second live subscription would store every hit twice.
  if (typeof store.proxy.ps === 'function') await store.proxy.ps();
  store.proxy.ps = await shell.listen<ProxyEvent>('proxy-event', (event) => handleProxyEvent(store, event));
}
