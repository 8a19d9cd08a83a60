// The vendors the tool reports, in the order of the report tabs, the help pages, the footer's
// tooltip and the usage stats.
export const VENDORS = [
  { id: 'firebase', name: 'Firebase Analytics', tab: 'Firebase', ios: true, android: true },
  { id: 'ga3', name: 'Universal Analytics', tab: 'Universal Analytics', ios: true, android: true },
  { id: 'snowplow', name: 'SnowPlow', tab: 'SnowPlow', ios: true, android: false },
  { id: 'adobeanalytics', name: 'Adobe Analytics', tab: 'Adobe Analytics', ios: true, android: false },
] as const;

export type VendorId = (typeof VENDORS)[number]['id'];
export const VENDOR_IDS: readonly VendorId[] = VENDORS.map((vendor) => vendor.id);

/** The vendors whose hits a platform's report shows, in table order. */
export function vendorsOn(platform: string): VendorId[] {
  return VENDORS.filter((vendor) => (platform === 'ios' || platform === 'android') && vendor[platform]).map((vendor) => vendor.id);
}

export const vendorLogo = (id: string): string => `/icons/${id}.svg`;
