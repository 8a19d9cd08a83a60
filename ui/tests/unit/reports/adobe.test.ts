import { describe, expect, it } from 'vitest';
import AdobeAnalytics from '@/reports/adobe/AdobeAnalytics.vue';
import { buildAdobeEntries } from '@/reports/adobe/entries';
import { b64, hit, mountView } from './support';

const SS = 'https://metrics.example.com/b/ss/rs1,rs2/1/JS-2.0/s123';
const get = (query: string) => hit('adobeanalytics', `${SS}?${query}`, '', 'GET');
const post = (form: string, type = 'application/x-www-form-urlencoded') =>
  hit('adobeanalytics', SS, type.startsWith('text/') ? form : b64(form), 'POST', type);
const details = (h: ReturnType<typeof hit>) => buildAdobeEntries([h])[0].details;

describe('Adobe Analytics entries', () => {
  it.each<[string, ReturnType<typeof hit>]>([
    ['the query of a GET', get('pageName=Home&events=event1')],
    ['a form body stored in base64', post('pageName=Home&events=event1')],
    ['a text body as it is', post('pageName=Home&events=event1', 'text/plain')],
    ['a body that is not the base64 its type says, read as text', { ...post(''), request: { ...post('').request, body: 'pageName=Home&events=event1' } }],
  ])('reads the payload from %s', (_, h) => {
    expect(details(h)).toMatchObject({ accountId: ['rs1', 'rs2'], payload: { pageName: 'Home', events: 'event1' } });
  });

  it('takes a POST payload from the body, not the query', () => {
    const h = { ...post('pageName=Body'), request: { ...post('pageName=Body').request, url: `${SS}?pageName=Query` } };
    expect(details(h).payload).toEqual({ pageName: 'Body' });
  });

  it.each<[string, string[]]>([
    ['events=event1,purchase,event5%3D3', ['event1', 'purchase', 'event5=3']],
    ['events=', ['NO EVENTS']],
    ['pageName=Home', ['NO EVENTS']],
  ])('events of %s', (query, events) => {
    expect(details(get(query))).toMatchObject({ events, description: events });
  });

  it('picks eVars and props in payload order and resolves "D=" references', () => {
    const d = details(get('v1=a&c1=D%3DpageName&pev2=link&pageName=Home&c2=D%3Dserver&c3=plain&v1000=no&vid=x&c15=D%3Dv1D%3Dc3&v75=b'));
    expect(d.eVars).toEqual([['v1', 'a'], ['pev2', 'link'], ['v75', 'b']]);
    expect(d.props).toEqual([
      ['c1', 'Home', 'D=pageName'],
      ['c2', 'undefined', 'D=server'],
      ['c3', 'plain', 'plain'],
      ['c15', 'a', 'D=v1D=c3'],
    ]);
  });

  it('skips hits of other vendors, without "ss/" in the path or with a URL that does not parse', () => {
    const hits = [
      hit('ga3', SS, '', 'GET'),
      hit('adobeanalytics', 'https://metrics.example.com/b/xx/rs1/1', '', 'GET'),
      hit('adobeanalytics', '/b/ss/rs1/1', '', 'GET'),
      get('pageName=Kept'),
    ];
    expect(buildAdobeEntries(hits).map((e) => [e.index, e.details.payload.pageName])).toEqual([[3, 'Kept']]);
  });
});

describe('Adobe Analytics view', () => {
  it('shows event chips, the suites and the three sections of the selected hit', async () => {
    const w = await mountView(AdobeAnalytics, [get('pageName=Home&c1=D%3DpageName&v1=x'), get('events=purchase,event3')]);
    const rows = w.findAll('.report-row');
    expect(rows.map((r) => r.findAll('.chip').map((c) => c.text()))).toEqual([
      ['purchase', 'event3', '["rs1","rs2"]'],
      ['NO EVENTS', '["rs1","rs2"]'],
    ]);
    expect(w.findAll('.report-detail .details-title').map((t) => t.text())).toEqual(['Report Suites', 'EVars', 'Props', 'Raw Data']);
    expect(w.get('[data-section="evars"] .details-badge').text()).toBe('1');
    expect(w.get('[data-section="props"]').text()).toContain('Home');
    await rows[0].trigger('click');
    expect(w.find('[data-section="props"] .details-badge').exists()).toBe(false);
  });

  it('shows every report suite in the row tooltip and in the details', async () => {
    const suites = ['orvalis-shop-production-eu', 'orvalis-global-rollup', 'orvalis-dev'];
    const w = await mountView(AdobeAnalytics, [hit('adobeanalytics', `https://metrics.example.com/b/ss/${suites.join(',')}/1/JS-2.0/s1?events=purchase`, '', 'GET')]);
    expect(w.get('.report-row [data-test="report-suites"]').attributes('data-tip')).toBe(suites.join(', '));
    expect(w.get('[data-section="report-suites"] .details-badge').text()).toBe('3');
    expect(w.findAll('[data-section="report-suites"] li').map((li) => li.text())).toEqual(suites);
  });
});
