// The database's chart check on both back ends: the table of chart cases the page's check runs
// too (service/supabase/facts/chart_cases.json), chart sizes through the page's client library (taken up to the
// caps, refused beyond them in German), and a session that copies even a chart stored under
// the earlier, larger cap, dealing its solos over the voices.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { SERVICE_DIR } from './paths.js';
import { eachBackend } from './testing/backends.js';
import { chart, closeClients, makeBand, must } from './testing/band.js';

after(closeClients);

type Verdict = { valid: true } | { rule: string; at?: string; line?: string };
const cases = (await import(pathToFileURL(path.join(SERVICE_DIR, 'supabase', 'facts', 'chart_cases.mjs')).href)) as {
  chartCases(): { name: string; chart: unknown; verdict: Verdict }[];
  verdictOf(message: string | null): unknown;
  agrees(verdict: Verdict, outcome: unknown): boolean;
};

eachBackend('chart cases', (service) => {
  test('the chart check of the database reaches the verdict of every case', async () => {
    const disagreements: string[] = [];
    for (const { name, chart, verdict } of cases.chartCases()) {
      const message = await service().ctx.db.transaction(null, (tx) => tx.query('select private.check_chart($1::jsonb)', [JSON.stringify(chart)]))
        .then(() => null, (error: unknown) => (error instanceof Error ? error.message : String(error)));
      const outcome = cases.verdictOf(message);
      if (!cases.agrees(verdict, outcome)) disagreements.push(`${name}: ${JSON.stringify(outcome).slice(0, 300)}`);
    }
    assert.deepEqual(disagreements, []);
  });
});

/** The band's chart with `lines` solo lines of `words` words each, every word as long as its line. */
function sized(lines: number, words: number) {
  return {
    ...chart(),
    song: { ...chart().song, durationMs: 3_600_000 },
    lines: Array.from({ length: lines }, (_, i) => {
      const startMs = i * 100;
      const endMs = startMs + 50;
      return {
        id: `l${i}`, startMs, endMs, text: `Zeile ${i}`, singers: ['P1'], type: 'solo',
        words: Array.from({ length: words }, () => ({ text: 'la', startMs, endMs })),
      };
    }),
  };
}

eachBackend('chart sizes', (service) => {
  test('the chart check takes 2000 lines and 20,000 words and refuses more', async () => {
    const band = await makeBand(service());
    const save = (version: number, data: unknown) =>
      band.host.client.rpc('save_chart', { p_song: band.song, p_version: version, p_chart: data });
    const cases: [string, unknown, string][] = [
      ['2001 lines', sized(2001, 1), 'Ungültiges Chart: data/lines muss eine Liste von höchstens 2000 Zeilen sein'],
      ['20,500 words', sized(41, 500), 'Ungültiges Chart: data/lines darf zusammen höchstens 20000 Wörter enthalten'],
    ];
    for (const [what, data, message] of cases) {
      const { error } = await save(1, data);
      assert.equal(error?.message, message, what);
    }
    assert.equal(await must(save(1, sized(2000, 10))), 2);

    const session = await must(band.host.client.rpc('create_session', { p_song: band.song, p_version: 2, p_count: 3, p_name: 'Host' })) as string;
    const { chart: copy } = await must(band.host.client.from('session_charts').select('chart').eq('session_id', session)
      .single<{ chart: { parts: string[]; lines: { id: string; singers: string[] }[] } }>());
    assert.deepEqual(copy.parts, ['P1', 'P2', 'P3']);
    assert.equal(copy.lines.length, 2000);
    assert.deepEqual(copy.lines.slice(0, 4).concat(copy.lines.slice(-1)).map((l) => [l.id, l.singers]),
      [['l0', ['P1']], ['l1', ['P2']], ['l2', ['P3']], ['l3', ['P1']], ['l1999', ['P2']]]);
  });

  test('a session copies a stored chart of 10,000 lines', async () => {
    const band = await makeBand(service());
    // Stored as the earlier cap allowed, past today's check.
    await service().ctx.db.transaction(null, (tx) => tx.query(
      'insert into public.chart_versions (song_id, version, chart) values ($1, 99, $2)', [band.song, JSON.stringify(sized(10_000, 1))]));
    const session = await must(band.host.client.rpc('create_session', { p_song: band.song, p_version: 99, p_count: 4, p_name: 'Host' })) as string;
    const { chart: copy } = await must(band.host.client.from('session_charts').select('chart').eq('session_id', session)
      .single<{ chart: { lines: { id: string; singers: string[] }[] } }>());
    assert.equal(copy.lines.length, 10_000);
    const perPart = new Map<string, number>();
    for (const line of copy.lines) perPart.set(line.singers[0]!, (perPart.get(line.singers[0]!) ?? 0) + 1);
    assert.deepEqual(Object.fromEntries(perPart), { P1: 2500, P2: 2500, P3: 2500, P4: 2500 });
    assert.deepEqual(copy.lines.at(-1), { ...sized(1, 1).lines[0], id: 'l9999', text: 'Zeile 9999', startMs: 999_900, endMs: 999_950,
      words: [{ text: 'la', startMs: 999_900, endMs: 999_950 }], singers: ['P4'] });
  });
});
