// The page's chart check on the table of chart cases that the database's check runs too
// (service/server/src/charts.test.ts), so the two reach the same verdict on every case.
import { describe, expect, it } from 'vitest';
import { agrees, chartCases, verdictOf } from '../../../service/supabase/facts/chart_cases.mjs';
import { validateChart, validateChartForSaving } from './chart';

const outcome = (check: () => unknown) => {
  try {
    check();
    return verdictOf(null);
  } catch (failure) {
    return verdictOf(failure instanceof Error ? failure.message : String(failure));
  }
};

describe('the chart cases', () => {
  it.each(chartCases().map((c) => [c.name, c] as const))('%s', (_, { chart, verdict }) => {
    const found = outcome(() => validateChartForSaving(chart));
    expect(agrees(verdict, found), JSON.stringify(found).slice(0, 500)).toBe(true);
  });
});

describe('charts stored under the earlier cap', () => {
  const lines = (count: number) =>
    Array.from({ length: count }, (_, i) => ({ id: `l${i}`, startMs: i, endMs: i + 1, text: '', words: [], singers: ['P1'], type: 'solo' }));
  const [base] = chartCases();
  const stored = { ...(base!.chart as object), song: { ...(base!.chart as { song: object }).song, durationMs: 3_600_000 }, lines: lines(10_000) };

  it('open, but are refused when stored again', () => {
    expect(() => validateChart(stored)).not.toThrow();
    expect(() => validateChartForSaving(stored)).toThrow('Ungültiges Chart: data/lines muss eine Liste von höchstens 2000 Zeilen sein');
    expect(() => validateChart({ ...stored, lines: lines(10_001) })).toThrow('data/lines must NOT have more than 10000 items');
  });
});
