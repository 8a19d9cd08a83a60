// The batch host is a setting: the intake and the Universal Analytics report both follow it.
import { describe, expect, it, vi } from 'vitest';
import { matchVendor } from '@/intake/vendorMatchers';
import { handleProxyEvent } from '@/intake/intake';
import { buildUaEntries } from '@/reports/ga3/entries';
import { useMainStore } from '@/stores/main';
import { makeHit } from './helpers';

const { withBatchHost } = vi.hoisted(() => ({
  withBatchHost: (host: string) => async (importOriginal: () => Promise<typeof import('@/settings')>) => ({ ...(await importOriginal()), GA_BATCH_HOST: host }),
}));
vi.mock('@/settings', withBatchHost('batch.collect.test'));

describe('the batch host setting', () => {
  it.each<[string, string | null]>([
    ['https://batch.collect.test/batch', 'ga3'],
    ['https://batch.collect.test/collect', 'ga3'],
    ['https://batch.collect.test/other', null],
    // no longer the batch host: a request without UA parameters is not Universal Analytics
    ['https://ssl.google-analytics.com/batch', null],
  ])('set to another host: %s is taken as %s', (url, vendor) => {
    expect(matchVendor(makeHit(url, 'x=1'))).toBe(vendor);
  });

  it('is where the intake takes batches and the report splits them', () => {
    const store = useMainStore();
    const body = 'v=1&tid=UA-1-1&t=pageview\nv=1&tid=UA-2-2&t=event\n';
    handleProxyEvent(store, { event_id: 'hit', data: JSON.stringify(makeHit('https://batch.collect.test/batch', body)) });
    expect(buildUaEntries(store.data.hits).map((e) => [e.details.accountId, e.details.description])).toEqual([
      ['UA-1-1', 'pageview'],
      ['UA-2-2', 'event'],
    ]);
  });

  it('left empty, makes no host a batch host', async () => {
    vi.resetModules();
    vi.doMock('@/settings', withBatchHost(''));
    const intake = await import('@/intake/vendorMatchers');
    const report = await import('@/reports/ga3/entries');
    expect(intake.matchVendor(makeHit('https://cdn.example.com/collect.js', ''))).toBeNull();
    const h = { ...makeHit('https://www.google-analytics.com/collect', 'v=1&tid=UA-1-1&t=event&el=50%off'), vendorId: 'ga3' };
    expect(report.buildUaEntries([h]).map((e) => e.details.payload.el)).toEqual(['50%off']);
  });
});
