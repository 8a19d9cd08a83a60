import { defineAsyncComponent, type Component } from 'vue';
import Spinner from '@/components/Spinner.vue';

export type Platform = 'ios' | 'android';
export type ToolId = 'firebase' | 'ga3' | 'snowplow' | 'adobeanalytics' | 'piwikpro';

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

// In registry order; the tabs of a platform follow it.
export const ReportToolRegistry: Record<ToolId, ReportTool> = {
  firebase: { ios: true, android: true, view: lazy(() => import('./firebase/Firebase.vue')) },
  ga3: { ios: true, android: true, view: lazy(() => import('./ga3/UniversalAnalytics.vue')) },
  snowplow: { ios: true, android: false, view: SnowPlow },
  adobeanalytics: { ios: true, android: false, view: lazy(() => import('./adobe/AdobeAnalytics.vue')) },
  piwikpro: { ios: false, android: false, view: SnowPlow },
};

export interface TabDescriptor {
  label: string;
  logo: string;
}

export const REPORT_TABS: Partial<Record<ToolId, TabDescriptor>> = {
  firebase: { label: 'Firebase', logo: '/icons/firebase.svg' },
  ga3: { label: 'Universal Analytics', logo: '/icons/ga3.svg' },
  snowplow: { label: 'SnowPlow', logo: '/icons/snowplow.svg' },
  adobeanalytics: { label: 'Adobe Analytics', logo: '/icons/adobeanalytics.svg' },
};

/** The tool ids a platform offers, in registry order. */
export function toolsFor(platform: string): ToolId[] {
  return (Object.keys(ReportToolRegistry) as ToolId[]).filter(
    (id) => (platform === 'ios' || platform === 'android') && ReportToolRegistry[id][platform],
  );
}
