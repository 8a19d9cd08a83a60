import { defineAsyncComponent, type Component } from 'vue';
import Spinner from '@/components/Spinner.vue';
import { VENDORS, vendorLogo, vendorsOn, type VendorId } from '@/vendors';

export type Platform = 'ios' | 'android';
export type ToolId = VendorId | 'piwikpro';

/**
 * A vendor report view is a component with two props and no events:
 *   requests: Hit[]  — the store's whole `data.hits` (every vendor, arrival order)
 *   platform?: string — "ios" or "android" (the legacy iOS view passes none)
 * It picks its own hits (by `vendorId`) and decodes them itself.
 */
export interface ReportTool {
  ios: boolean;
  android: boolean;
  view: Component;
}

// Views load on first use; the spinner stands in while one loads.
const lazy = (load: () => Promise<Component | { default: Component }>) =>
  defineAsyncComponent({ loader: load as () => Promise<Component>, loadingComponent: Spinner, delay: 0 });

const SnowPlow = lazy(() => import('./snowplow/SnowPlow.vue'));

const views: Record<VendorId, Component> = {
  firebase: lazy(() => import('./firebase/Firebase.vue')),
  ga3: lazy(() => import('./ga3/UniversalAnalytics.vue')),
  snowplow: SnowPlow,
  adobeanalytics: lazy(() => import('./adobe/AdobeAnalytics.vue')),
};

// The vendors' platforms come from their table; piwikpro is on none.
export const ReportToolRegistry: Record<ToolId, ReportTool> = {
  ...(Object.fromEntries(VENDORS.map(({ id, ios, android }) => [id, { ios, android, view: views[id] }])) as Record<VendorId, ReportTool>),
  piwikpro: { ios: false, android: false, view: SnowPlow },
};

export interface TabDescriptor {
  label: string;
  logo: string;
}

export const REPORT_TABS: Partial<Record<ToolId, TabDescriptor>> = Object.fromEntries(
  VENDORS.map(({ id, tab }) => [id, { label: tab, logo: vendorLogo(id) }]),
);

/** The tool ids a platform offers, in the vendors' order. */
export function toolsFor(platform: string): ToolId[] {
  return vendorsOn(platform);
}
