// Build-time settings shared with the native side (config/settings.json).
import settings from '@settings';

export default settings;

export const PRODUCT_NAME: string = settings.product_name;
export const VERSION: string = settings.version;
export const API_ENDPOINT: string = settings.api_endpoint.replace(/\/+$/, '');
export const SAFE_MODE_TOKEN: string = settings.safe_mode_token;
// The first three analytics hosts are the Firebase collection domains, as on the native side.
export const FIREBASE_DOMAINS: readonly string[] = settings.analytics_hosts.slice(0, 3);
export const GA_SECURE_COLLECT_HOST: string = settings.ga_secure_collect_host;
export const SNOWPLOW_HOSTED_DOMAIN: string = settings.snowplow_hosted_domain;
export const SIDECAR_ADB = 'binaries/sidecar/adb';
