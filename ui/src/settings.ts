// Build-time settings shared with the native side (config/settings.json).
import settings from '@settings';

export default settings;

export const PRODUCT_NAME: string = settings.product_name;
export const VERSION: string = settings.version;
// The maker's addresses may be empty (the default build has none): empty means "not configured",
// and what needs them then makes no request (see config/settings.json).
export const API_ENDPOINT: string = settings.api_endpoint.replace(/\/+$/, '');
export const SAFE_MODE_TOKEN: string = settings.safe_mode_token;
// The first three analytics hosts are the Firebase collection domains, as on the native side.
export const FIREBASE_DOMAINS: readonly string[] = settings.analytics_hosts.slice(0, 3);
// The Universal Analytics host whose POST bodies are batches of hits: the intake takes its batch
// and collect requests, the Universal Analytics report splits them. Empty: no host batches.
export const GA_BATCH_HOST: string = settings.ga_batch_host;
export const SNOWPLOW_HOSTED_DOMAIN: string = settings.snowplow_hosted_domain;
export const SIDECAR_ADB = 'binaries/sidecar/adb';
export const APP_IDENTIFIER: string = settings.app_identifier;
export const CA_HOST: string = settings.ca_host;
export const CONTENT_HOST: string = settings.content_host.replace(/\/+$/, '');
export const MEASUREMENT_ID: string = settings.measurement_id;
// The sponsor accounts the home page links to; without any, it shows no sponsor block.
export const SPONSOR_LINKS: readonly { label: string; url: string }[] = [
  { label: 'Sponsor on Open Collective', url: settings.sponsor_open_collective },
  { label: 'Sponsor on Liberapay', url: settings.sponsor_liberapay },
].filter((s) => s.url);
export const MEASUREMENT_ENDPOINT = `https://${settings.measurement_host}/g/collect`;
// Hosts of the hits made from the device log: regional forms of the collection hosts.
export const LOGCAT_FIREBASE_HOST: string = settings.logcat_firebase_host;
export const LOGCAT_GA_HOST: string = settings.logcat_ga_host;
