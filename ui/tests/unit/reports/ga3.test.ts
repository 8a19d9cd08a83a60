import { describe, expect, it } from 'vitest';
import UniversalAnalytics from '@/reports/views/UniversalAnalytics.vue';
import { buildUaEntries } from '@/reports/ga3/entries';
import { b64, hit, mountView } from './support';

const FORM = 'application/x-www-form-urlencoded';
const batchHit = (text: string, type = FORM, body = type === FORM ? b64(text) : text) =>
  hit('ga3', 'https://ssl.google-analytics.com/batch', body, 'POST', type);
const queryHit = (url: string) => hit('ga3', url, '', 'GET');
const summary = (hits: ReturnType<typeof hit>[]) =>
  buildUaEntries(hits).map((e) => [e.index, e.details.accountId, e.details.description]);

describe('Universal Analytics entries', () => {
  it('splits a base64 batch body into hits at "%", "@" and line feeds, keeping percent escapes', () => {
    const entries = buildUaEntries([batchHit('v=1&tid=UA-1-1&t=pageview&dt=Crème&dp=%2Fhome%20page%v=1&tid=UA-2-2&t=event@v=1&tid=UA-3-3&t=screenview')]);
    expect(entries.map((e) => [e.details.accountId, e.details.description])).toEqual([
      ['UA-1-1', 'pageview'],
      ['UA-2-2', 'event'],
      ['UA-3-3', 'screenview'],
    ]);
    expect(entries[0].details.payload).toMatchObject({ dp: '/home page', dt: 'Crème' });
    expect(entries[0].parsed_request).toMatchObject({ hostname: 'ssl.google-analytics.com', pathname: '/batch', search: {} });
  });

  it.each<[string, ReturnType<typeof hit>, number]>([
    ['a line feed at the end gives an empty entry as well', batchHit('v=1&tid=UA-1-1&t=a\nv=1&tid=UA-1-1&t=b\n'), 3],
    ['a text body is read as it is', batchHit('v=1&tid=UA-1-1&t=a\nv=1&tid=UA-1-1&t=b', 'text/plain'), 2],
    ['a body that is not base64 gives nothing', batchHit('', FORM, 'v=1&tid=UA-1-1'), 0],
  ])('batch: %s', (_, h, count) => {
    expect(buildUaEntries([h])).toHaveLength(count);
  });

  it.each<[string, string, string | undefined, string | undefined]>([
    ['event without label, value or ni', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=event&ec=video&ea=play', "event → ['video', 'play', '', ,0]", "['video', 'play', '', ,0]"],
    ['event with everything', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=event&ec=a&ea=b&el=c&ev=5&ni=1', "event → ['a', 'b', 'c', 5,1]", "['a', 'b', 'c', 5,1]"],
    ['pageview with only dp', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=pageview&dp=%2Fhome', 'pageview → /home', '/home'],
    ['pageview with cd and dp', 'https://www.google-analytics.com/r/collect?v=1&tid=UA-9-9&t=pageview&cd=Home&dp=/home', 'pageview → Home', 'Home'],
    ['pageview with neither', 'https://www.google-analytics.com/collect?v=1&tid=UA-9-9&t=pageview', 'pageview → ', ''],
    ['device-log hit on a regional host', 'https://region1.google-analytics.com/j/collect?v=1&t=screenview&cd=Home%20Screen&tid=UA-9-9', 'screenview', undefined],
    ['app host', 'https://analytics.google.com/collect?v=1&tid=UA-5-5&t=timing', 'timing', undefined],
  ])('query hit: %s', (_, url, description, tooltip) => {
    const [entry] = buildUaEntries([queryHit(url)]);
    expect(entry.details.description).toBe(description);
    expect(entry.details.tooltip).toBe(tooltip);
    expect(entry.details.accountId).toMatch(/^UA-/);
  });

  it.each([
    ['v=2', queryHit('https://www.google-analytics.com/collect?v=2&tid=UA-9-9&t=pageview')],
    ['no v', queryHit('https://www.google-analytics.com/collect?tid=UA-9-9&t=pageview')],
    ['another host', queryHit('https://example.com/collect?v=1&tid=UA-9-9&t=pageview')],
    ['a POST body to a collect host', hit('ga3', 'https://www.google-analytics.com/collect', 'v=1&tid=UA-9-9&t=pageview')],
    ['a URL that does not parse', queryHit('/collect?v=1&tid=UA-9-9')],
  ])('does not list %s', (_, h) => {
    expect(buildUaEntries([h])).toEqual([]);
  });

  it('keeps hit positions across the whole list', () => {
    const hits = [queryHit('https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=a'), hit('firebase', 'https://x.example/a'), batchHit('v=1&tid=UA-2-2&t=b')];
    expect(summary(hits)).toEqual([
      [0, 'UA-1-1', 'a'],
      [2, 'UA-2-2', 'b'],
    ]);
  });
});

describe('Universal Analytics view', () => {
  const q = (t: string) => queryHit(`https://www.google-analytics.com/collect?v=1&tid=UA-1-1&t=pageview&dp=/${t}`);

  it('lists newest first, starts on the oldest, follows new hits until a row is clicked', async () => {
    const w = await mountView(UniversalAnalytics, [q('a'), q('b')]);
    expect(w.findAll('.report-row').map((r) => r.text())).toEqual(['#2pageview → /bUA-1-1', '#1pageview → /aUA-1-1']);
    expect(w.get('.report-row-selected').text()).toContain('/a');
    expect(w.get('[data-section="raw"]').text()).toContain('/a');

    await w.setProps({ requests: [q('a'), q('b'), q('c')] });
    expect(w.get('.report-row-selected').text()).toContain('/c');

    await w.findAll('.report-row')[2].trigger('click');
    await w.setProps({ requests: [q('a'), q('b'), q('c'), q('d')] });
    expect(w.get('.report-row-selected').text()).toContain('/a');
    expect(w.get('[data-section="raw"] .details-title').text()).toBe('Raw Details');
  });

  it('waits while there is nothing to list', async () => {
    const w = await mountView(UniversalAnalytics, [queryHit('https://www.google-analytics.com/collect?v=2')]);
    expect(w.find('.waiting-for-hits').exists()).toBe(true);
  });
});
