import { describe, expect, it } from 'vitest';
import { chartValidatorSource } from './validatorPlugin';
import { validateChart, validateChartEdit, type Chart, type ChartLine } from './chart';

function line(id: string, startMs: number, endMs: number, extra: Partial<ChartLine> = {}): ChartLine {
  return { id, startMs, endMs, text: id, words: [], singers: ['P1'], type: 'solo', ...extra };
}

function chart(lines: ChartLine[], patch: (c: Chart) => void = () => undefined): Chart {
  const c: Chart = {
    schemaVersion: 1,
    song: { title: 'Lied', artist: 'Band', durationMs: 10_000, key: 'C', bpm: 120.5, audioFingerprint: null },
    parts: ['P1', 'P2', 'P3'],
    lines,
    referencePitch: { hopMs: 10, f0Hz: [0, 220.5, 440] },
  };
  patch(c);
  return c;
}

const word = (startMs: number, endMs: number) => ({ text: 'la', startMs, endMs });
const set = (path: string, value: unknown) => (c: Chart) => {
  const keys = path.split('.');
  let target = c as unknown as Record<string, unknown>;
  for (const key of keys.slice(0, -1)) target = target[key] as Record<string, unknown>;
  target[keys.at(-1)!] = value;
};

describe('validateChart', () => {
  it('returns the very same object', () => {
    const c = chart([line('a', 0, 1000)]);
    expect(validateChart(c)).toBe(c);
  });

  it.each([
    ['no lines', chart([])],
    ['a line without words', chart([line('a', 0, 1000)])],
    ['two lines with the same start', chart([line('a', 100, 900), line('b', 100, 500)])],
    ['overlapping lines', chart([line('a', 0, 900), line('b', 500, 1500)])],
    ['a line ending exactly at the song’s end', chart([line('a', 0, 10_000)])],
    ['overlapping words', chart([line('a', 0, 1000, { words: [word(0, 600), word(400, 900)] })])],
    ['a word ending exactly at the line’s end', chart([line('a', 100, 1000, { words: [word(100, 1000)] })])],
    ['words with equal starts', chart([line('a', 0, 1000, { words: [word(200, 300), word(200, 400)] })])],
    ['a duet', chart([line('a', 0, 1000, { type: 'duet', singers: ['P1', 'P2'] })])],
    ['a group of three', chart([line('a', 0, 1000, { type: 'group', singers: ['P1', 'P2', 'P3'] })])],
    ['a fingerprint text', chart([], set('song.audioFingerprint', 'abc'))],
    ['a text of 200 characters that are two code units each', chart([], set('song.title', '🎤'.repeat(200)))],
    ['an unknown line id alphabet edge', chart([line('A-z_09', 0, 1)])],
  ])('passes %s', (_, c) => {
    expect(() => validateChart(c)).not.toThrow();
  });

  it.each([
    ['schemaVersion 2', chart([], set('schemaVersion', 2)), 'data/schemaVersion must be equal to constant'],
    ['an extra key in the chart', chart([], set('extra', true)), 'data must NOT have additional properties'],
    ['an extra key in the song', chart([], set('song.genre', 'pop')), 'data/song must NOT have additional properties'],
    ['an extra key in a line', chart([{ ...line('a', 0, 1000), color: 'red' } as ChartLine]), 'data/lines/0 must NOT have additional properties'],
    ['an extra key in a word', chart([line('a', 0, 1000, { words: [{ ...word(0, 10), pitch: 1 } as never] })]), 'data/lines/0/words/0 must NOT have additional properties'],
    ['an extra key in the pitch', chart([], set('referencePitch.unit', 'Hz')), 'data/referencePitch must NOT have additional properties'],
    ['part P9', chart([], set('parts', ['P1', 'P9'])), 'data/parts/1 must match pattern'],
    ['part P0', chart([], set('parts', ['P0'])), 'data/parts/0 must match pattern'],
    ['duplicate parts', chart([], set('parts', ['P1', 'P1'])), 'data/parts must NOT have duplicate items'],
    ['no parts', chart([], set('parts', [])), 'data/parts must NOT have fewer than 1 items'],
    ['a solo with two singers', chart([line('a', 0, 1000, { singers: ['P1', 'P2'] })]), 'data/lines/0/singers must NOT have more than 1 items'],
    ['a duet with one singer', chart([line('a', 0, 1000, { type: 'duet' })]), 'data/lines/0/singers must NOT have fewer than 2 items'],
    ['a duet with three singers', chart([line('a', 0, 1000, { type: 'duet', singers: ['P1', 'P2', 'P3'] })]), 'data/lines/0/singers must NOT have more than 2 items'],
    ['a group with one singer', chart([line('a', 0, 1000, { type: 'group' })]), 'data/lines/0/singers must NOT have fewer than 2 items'],
    ['a fingerprint number', chart([], set('song.audioFingerprint', 7)), 'data/song/audioFingerprint must be string,null'],
    ['a fractional time', chart([line('a', 0.5, 1000)]), 'data/lines/0/startMs must be integer'],
    ['a title of 201 characters', chart([], set('song.title', 'x'.repeat(201))), 'data/song/title must NOT have more than 200 characters'],
    ['a line id with a blank', chart([line('a b', 0, 1000)]), 'data/lines/0/id must match pattern'],
    ['a pitch value above 20000', chart([], set('referencePitch.f0Hz', [20_000.5])), 'data/referencePitch/f0Hz/0 must be <= 20000'],
    ['a missing song', chart([], set('song', undefined)), "data must have required property 'song'"],
  ])('rejects %s by the schema', (_, c, fragment) => {
    expect(() => validateChart(JSON.parse(JSON.stringify(c)))).toThrow(`Ungültiges Chart: `);
    expect(() => validateChart(JSON.parse(JSON.stringify(c)))).toThrow(fragment);
  });

  it('lists every schema error, joined by a comma and a blank', () => {
    const c = chart([line('a', -1, 1000, { type: 'duet' })], set('schemaVersion', 2));
    expect(() => validateChart(c)).toThrow(
      'Ungültiges Chart: data/schemaVersion must be equal to constant, ' +
        'data/lines/0/singers must NOT have fewer than 2 items, data/lines/0 must match "then" schema, ' +
        'data/lines/0/startMs must be >= 0',
    );
  });

  it.each([
    ['a duplicate id', [line('a', 0, 100), line('a', 200, 300)], 'Doppelte Zeilen-ID: a'],
    ['a duplicate id whose timing is also wrong', [line('a', 500, 900), line('a', 100, 50)], 'Doppelte Zeilen-ID: a'],
    ['start equal to end', [line('a', 100, 100)], 'Ungültiges Timing: a'],
    ['start after end', [line('a', 200, 100)], 'Ungültiges Timing: a'],
    ['an end 1 ms after the song', [line('a', 0, 10_001)], 'Ungültiges Timing: a'],
    ['a start 1 ms before the previous start', [line('a', 500, 900), line('b', 499, 900)], 'Ungültiges Timing: b'],
    ['a singer outside the parts', [line('a', 0, 100, { singers: ['P4'] })], 'Unbekannter Part: a'],
    ['a bad timing before an unknown part', [line('a', 100, 50, { singers: ['P4'] })], 'Ungültiges Timing: a'],
    ['a first word before its line', [line('a', 100, 900, { words: [word(99, 200)] })], 'Ungültiges Wort-Timing: a'],
    ['a word before the previous word', [line('a', 0, 900, { words: [word(300, 400), word(299, 500)] })], 'Ungültiges Wort-Timing: a'],
    ['an empty word', [line('a', 0, 900, { words: [word(300, 300)] })], 'Ungültiges Wort-Timing: a'],
    ['a word ending after its line', [line('a', 0, 900, { words: [word(300, 901)] })], 'Ungültiges Wort-Timing: a'],
    ['an unknown part before a bad word', [line('a', 0, 900, { singers: ['P5'], words: [word(950, 960)] })], 'Unbekannter Part: a'],
    ['the first failing line only', [line('a', 0, 900, { words: [word(950, 960)] }), line('a', 0, 10)], 'Ungültiges Wort-Timing: a'],
  ])('rejects %s', (_, lines, text) => {
    expect(() => validateChart(chart(lines))).toThrow(new Error(text));
  });

  it('ships validation code that needs no code generation at run time', () => {
    const source = chartValidatorSource();
    expect(source).not.toMatch(/new Function|eval\(|require\(/);
    expect(source).toContain('https://schemas.lyrafold.app/chart/v1');
  });
});

describe('validateChartEdit', () => {
  const base = chart([line('a', 0, 1000, { words: [word(0, 500)] }), line('b', 2000, 3000)]);
  const withLines = (lines: ChartLine[]) => ({ ...base, lines });
  const [a, b] = base.lines as [ChartLine, ChartLine];

  // Each edit must come out exactly as the whole check has it: the same object, or the same text.
  it.each([
    ['a changed text', withLines([{ ...a, text: 'neu' }, b])],
    ['a removed line', withLines([b])],
    ['an added line', withLines([a, b, line('c', 4000, 5000)])],
    ['a changed line failing the schema', withLines([a, { ...b, startMs: 2000.5 }])],
    ['an added line with an extra key', withLines([a, b, { ...line('c', 4000, 5000), color: 'red' } as ChartLine])],
    ['a solo turned into two singers', withLines([{ ...a, singers: ['P1', 'P2'] }, b])],
    ['a duplicate id', withLines([a, { ...b, id: 'a' }])],
    ['lines out of order', withLines([b, a])],
    ['a line past the song', withLines([a, { ...b, endMs: 10_001 }])],
    ['an unknown part', withLines([a, { ...b, singers: ['P4'] }])],
    ['a word outside its line', withLines([{ ...a, words: [word(0, 1001)] }, b])],
    ['a changed song', { ...base, song: { ...base.song, title: 'x'.repeat(201) } }],
    ['changed parts', { ...base, parts: ['P2'] }],
    ['an extra key in the chart', { ...base, extra: 1 }],
    ['lines that are no list', { ...base, lines: {} }],
    ['no chart at all', null],
  ])('agrees with the whole check on %s', (_, next) => {
    let whole: unknown;
    try {
      whole = validateChart(next);
    } catch (failure) {
      whole = failure;
    }
    if (whole instanceof Error) expect(() => validateChartEdit(base, next)).toThrow(whole);
    else expect(validateChartEdit(base, next)).toBe(next);
  });
});
