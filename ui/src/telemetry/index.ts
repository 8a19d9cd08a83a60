import settings, { MEASUREMENT_ID } from '@/settings';
import { createMeasurementTracker } from './tracker';

// Usage events: callers only ever use `UsageTracker.trackEvent`, `pageLocation` and `screenView`.

export type EventParams = Record<string, string | number | boolean | null | undefined>;

export interface UsageTracker {
  /** Sends one usage event at once; never throws and never waits. */
  trackEvent(name: string, params?: EventParams): void;
}

/** What the tracker is built from when `App` mounts (values of that moment). */
export interface TrackerContext {
  mid: string | null;
  version: string;
  arch: string | null;
  platform: string | null;
  os_type: string | null;
  os_version: string | null;
  /** Milliseconds since the previous usage event; also moves the store's mark to now. */
  engagementTime(): number;
}

export const noopTracker: UsageTracker = { trackEvent() {} };

/** Without a measurement id (the default build) no usage event is sent, nor any request made. */
export function createUsageTracker(context: TrackerContext, measurementId: string = MEASUREMENT_ID): UsageTracker {
  return measurementId ? createMeasurementTracker(context, { measurementId }) : noopTracker;
}

/** Whether this build reports its use (About says what is sent). */
export const TELEMETRY_ENABLED = MEASUREMENT_ID !== '';

/** The pseudo address that names a page in usage events, e.g. pageLocation('/report'). */
export function pageLocation(path: string): string {
  return `https://${settings.app_identifier}${path}`;
}

/** The parameters of a `screen_view` for a page path and a screen name. */
export function screenView(path: string, screen: string): EventParams {
  return { page_location: pageLocation(path), screen_name: screen, screen_class: screen };
}
