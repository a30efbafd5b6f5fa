import { describe, expect, it } from 'vitest';
import type { Chart, ChartLine, ChartWord, PartName } from '../shared/chart/chart';
import { applyEditTo, snapshotOf, undoIn, type EditState } from './editState';
import {
  addLine,
  autoDistribute,
  distributeWords,
  mergeWithNext,
  removeLine,
  replaceLine,
  retextLine,
  retimeLine,
  setWordTime,
  splitLine,
  toggleSinger,
  typeForSingers,
} from './operations';

const w = (text: string, startMs: number, endMs: number): ChartWord => ({ text, startMs, endMs });

function line(id: string, startMs: number, endMs: number, text = '', extra: Partial<ChartLine> = {}): ChartLine {
  const words = text === '' ? [] : distributeWords(text, startMs, endMs);
  return { id, startMs, endMs, text, words, singers: ['P1'], type: 'solo', ...extra };
}

function chart(lines: ChartLine[], parts: PartName[] = ['P1', 'P2']): Chart {
  return {
    schemaVersion: 1,
    song: { title: 'Lied', artist: 'Band', durationMs: 60_000, key: 'C', bpm: 120, audioFingerprint: 'fp' },
    parts,
    lines,
    referencePitch: { hopMs: 10, f0Hz: [0, 220] },
  };
}

describe('distributeWords', () => {
  it.each([
    ['three words over 0–10', 'a b c', 0, 10, [w('a', 0, 3), w('b', 3, 6), w('c', 6, 10)]],
    ['runs of Unicode white space', '  eins\u00a0\tzwei\u2003 ', 100, 200, [w('eins', 100, 150), w('zwei', 150, 200)]],
    ['an empty text', '   ', 0, 10, []],
    ['exactly one millisecond per word', 'a b', 5, 7, [w('a', 5, 6), w('b', 6, 7)]],
  ])('%s', (_, text, start, end, words) => {
    expect(distributeWords(text, start, end)).toEqual(words);
  });

  it('refuses more words than milliseconds', () => {
    expect(() => distributeWords('a b c d e f', 0, 5)).toThrow('Die Zeile ist zu kurz für diesen Text.');
  });
});

it.each([
  [['P1'], 'solo'],
  [['P1', 'P2'], 'duet'],
  [['P1', 'P2', 'P3'], 'group'],
] as const)('typeForSingers(%j) is %s', (singers, type) => {
  expect(typeForSingers(singers)).toBe(type);
});

describe('retimeLine', () => {
  const base = line('a', 0, 1000, 'eins zwei', { words: [w('eins', 0, 400), w('zwei', 500, 1000)] });

  it.each([
    ['stretching to double doubles every time', 0, 2000, [w('eins', 0, 800), w('zwei', 1000, 2000)]],
    ['moving keeps the lengths', 500, 1500, [w('eins', 500, 900), w('zwei', 1000, 1500)]],
    // 0.3 × 400 = 120 and 0.3 × 500 = 150: the word starts at the new end − 1 at the latest and
    // lasts at least a millisecond.
    ['squeezing scales and rounds', 0, 300, [w('eins', 0, 120), w('zwei', 150, 300)]],
    ['halves round up', 0, 5, [w('eins', 0, 2), w('zwei', 3, 5)]],
    ['the tightest span still gives every word a millisecond', 10, 12, [w('eins', 10, 11), w('zwei', 11, 12)]],
  ])('%s', (_, start, end, words) => {
    const moved = retimeLine(base, start, end);
    expect(moved).toEqual({ ...base, startMs: start, endMs: end, words });
  });

  it('clamps words that would fall outside the new bounds', () => {
    const odd = line('a', 0, 10, 'x', { words: [w('x', 9, 10)] });
    expect(retimeLine(odd, 0, 1).words).toEqual([w('x', 0, 1)]);
  });

  it.each([
    ['end before start', 100, 50],
    ['equal bounds', 100, 100],
    ['fewer milliseconds than words', 0, 1],
  ])('refuses %s', (_, start, end) => {
    expect(() => retimeLine(base, start, end)).toThrow('Start muss vor Ende liegen.');
  });
});

describe('splitLine', () => {
  it.each([
    // n words → first ⌊n/2⌋ keep the id, the rest form the new line
    ['four words', 'a b c d', ['a b', 'c d']],
    ['five words', 'a b c d e', ['a b', 'c d e']],
    ['two words', 'a b', ['a', 'b']],
  ])('%s', (_, text, halves) => {
    const c = splitLine(chart([line('x', 1000, 2000, text, { singers: ['P2'] })]), 'x');
    expect(c.lines.map((l) => l.text)).toEqual(halves);
    const [first, second] = c.lines as [ChartLine, ChartLine];
    expect(first.id).toBe('x');
    expect(second.id).toMatch(/^l_[0-9a-f]{32}$/);
    expect(first.endMs).toBe(second.startMs);
    expect(first.words.map((x) => x.text).join(' ')).toBe(halves[0]);
    expect(second).toMatchObject({ singers: ['P2'], type: 'solo', endMs: 2000 });
  });

  it('cuts halfway between the halves, halves going up', () => {
    const l = line('x', 0, 1000, 'a b c d', { words: [w('a', 0, 100), w('b', 100, 201), w('c', 400, 500), w('d', 500, 1000)] });
    const [first, second] = splitLine(chart([l]), 'x').lines as [ChartLine, ChartLine];
    expect(first.endMs).toBe(301); // (201 + 400) / 2 = 300.5
    expect(second.words[0]).toEqual(w('c', 400, 500));
  });

  it.each([
    ['words that spell another text', 'a b c d', [w('a', 0, 10), w('x', 10, 20)], [[w('a', 0, 250), w('b', 250, 500)], [w('c', 500, 750), w('d', 750, 1000)]]],
    ['overlapping words', 'a b', [w('a', 0, 600), w('b', 500, 1000)], [[w('a', 0, 500)], [w('b', 500, 1000)]]],
  ])('re-spreads the text when the line has %s', (_, text, words, halves) => {
    const c = splitLine(chart([line('x', 0, 1000, '', { text, words })]), 'x');
    expect(c.lines.map((l) => l.words)).toEqual(halves);
  });

  it.each([
    ['one word', chart([line('x', 0, 1000, 'allein')]), 'x', 'Zum Teilen braucht die Zeile mindestens zwei Wörter.'],
    ['an empty line', chart([line('x', 0, 1000)]), 'x', 'Zum Teilen braucht die Zeile mindestens zwei Wörter.'],
    ['a vanished line', chart([]), 'x', 'Zeile fehlt.'],
  ])('refuses %s', (_, c, id, text) => {
    expect(() => splitLine(c, id)).toThrow(text);
  });
});

describe('mergeWithNext', () => {
  it.each([
    ['P1 with P2 gives a duet', ['P1'], ['P2'], ['P1', 'P2'], 'duet'],
    ['the same part stays solo', ['P2'], ['P2'], ['P2'], 'solo'],
    ['a duet with a third part gives a group', ['P2', 'P1'], ['P1', 'P3'], ['P2', 'P1', 'P3'], 'group'],
  ] as const)('%s', (_, first, second, singers, type) => {
    const c = chart(
      [line('a', 0, 1000, 'eins zwei', { singers: [...first], type: typeForSingers(first) }), line('b', 1000, 2000, 'drei', { singers: [...second], type: typeForSingers(second) }), line('c', 3000, 4000, 'vier')],
      ['P1', 'P2', 'P3'],
    );
    const merged = mergeWithNext(c, 'a');
    expect(merged.lines.map((l) => l.id)).toEqual(['a', 'c']);
    expect(merged.lines[0]).toEqual({
      id: 'a',
      startMs: 0,
      endMs: 2000,
      text: 'eins zwei drei',
      words: [...c.lines[0]!.words, ...c.lines[1]!.words],
      singers,
      type,
    });
  });

  it.each([
    ['the last line', chart([line('a', 0, 1000)]), 'Es gibt keine folgende Zeile.'],
    ['a missing line', chart([line('b', 0, 1000)]), 'Es gibt keine folgende Zeile.'],
    ['a line overlapping the next by 1 ms', chart([line('a', 0, 1001), line('b', 1000, 2000)]), 'Überlappende Zeilen bitte zuerst zeitlich trennen.'],
  ])('refuses %s', (_, c, text) => {
    expect(() => mergeWithNext(c, 'a')).toThrow(text);
  });
});

describe('autoDistribute', () => {
  const texts = (t: string[]) => chart(t.map((text, i) => line(`l${i}`, i * 1000, i * 1000 + 900, text)));

  it.each([
    ['repeats go to everyone, the rest in turn', 3, ['A', 'B', 'A', 'C'], [['P1', 'P2', 'P3'], ['P1'], ['P1', 'P2', 'P3'], ['P2']]],
    ['repeats match across case, punctuation and width', 2, ['Oh, yeah!', 'x', 'OH YEAH', 'ｙ', 'z'], [['P1', 'P2'], ['P1'], ['P1', 'P2'], ['P2'], ['P1']]],
    ['empty and punctuation-only lines are never repeats', 2, ['', '…', ''], [['P1'], ['P2'], ['P1']]],
  ])('%s', (_, n, lines, singers) => {
    const c = autoDistribute(texts(lines), n);
    expect(c.parts).toEqual(['P1', 'P2', 'P3'].slice(0, n));
    expect(c.lines.map((l) => l.singers)).toEqual(singers);
    expect(c.lines.map((l) => l.type)).toEqual(singers.map((s) => typeForSingers(s as PartName[])));
  });

  it.each([1, 9, 2.5, Number.NaN])('refuses %s voices', (n) => {
    expect(() => autoDistribute(texts(['a']), n)).toThrow('Wähle 2 bis 8 Parts.');
  });
});

describe('replaceLine and other line edits', () => {
  it.each([
    ['a line moved after the others', 1200, ['b', 'c', 'a']],
    ['a line moved onto an equal start keeps its place', 1000, ['a', 'b', 'c']],
  ])('re-sorts by start: %s', (_, startMs, order) => {
    const c = chart([line('a', 0, 500), line('b', 1000, 1500), line('c', 1000, 1200)]);
    const moved = replaceLine(c, 'a', retimeLine(c.lines[0]!, startMs, startMs + 100));
    expect(moved.lines.map((l) => l.id)).toEqual(order);
  });

  it('refuses a line that would end after the song with the check’s text', () => {
    const c = chart([line('a', 0, 500)]);
    expect(() => replaceLine(c, 'a', { ...c.lines[0]!, endMs: 60_001 })).toThrow('Ungültiges Timing: a');
  });

  it('retext re-spreads the words, and a 5 ms line refuses a sixth word', () => {
    const l = line('a', 0, 5, 'a b c d e');
    expect(retextLine(l, 'x y').words).toEqual(distributeWords('x y', 0, 5));
    expect(() => retextLine(l, 'a b c d e f')).toThrow('Die Zeile ist zu kurz für diesen Text.');
  });

  it('a word time outside its line is refused by the check', () => {
    const c = chart([line('a', 100, 500, 'x y')]);
    const edited = setWordTime(c.lines[0]!, 0, 'startMs', 99);
    expect(() => replaceLine(c, 'a', edited)).toThrow('Ungültiges Wort-Timing: a');
  });

  it('the only singer cannot be cleared; adding and removing recomputes the type', () => {
    const solo = line('a', 0, 100);
    expect(toggleSinger(solo, 'P1')).toBe(solo);
    const duet = toggleSinger(solo, 'P2');
    expect(duet).toMatchObject({ singers: ['P1', 'P2'], type: 'duet' });
    expect(toggleSinger(duet, 'P1')).toMatchObject({ singers: ['P2'], type: 'solo' });
  });

  it.each([
    ['an empty chart', [], 0, 3000],
    ['after the last line', [line('a', 0, 10_000)], 10_000, 13_000],
    ['near the song end: start one second before it, end at it', [line('a', 0, 59_500)], 59_000, 60_000],
  ])('adds a line to %s', (_, lines, start, end) => {
    const { chart: c, id } = addLine(chart(lines));
    const added = c.lines.find((l) => l.id === id)!;
    expect(added).toMatchObject({ startMs: start, endMs: end, text: 'Neue Zeile', singers: ['P1'], type: 'solo' });
    expect(added.words.map((x) => x.text)).toEqual(['Neue', 'Zeile']);
  });

  it('refuses to add a line to a song shorter than a second', () => {
    const short = { ...chart([]), song: { ...chart([]).song, durationMs: 999 } };
    expect(() => addLine(short)).toThrow('Song zu kurz.');
  });

  it('removes a line', () => {
    expect(removeLine(chart([line('a', 0, 1), line('b', 0, 1)]), 'a').lines.map((l) => l.id)).toEqual(['b']);
  });
});

describe('edits and undo', () => {
  const start = (): EditState => ({ chart: chart([line('a', 0, 1000, 'a b c d')]), history: [], selectedId: 'a' });

  it('a refused edit changes nothing', () => {
    const state = start();
    expect(() => applyEditTo(state, (c) => splitLine(c, 'missing'))).toThrow('Zeile fehlt.');
    expect(() => applyEditTo(state, (c) => ({ ...c, lines: [{ ...c.lines[0]!, startMs: 2000 }] }))).toThrow('Ungültiges Timing: a');
    expect(state).toEqual(start());
  });

  it('selection: the given id, else the kept one, else the first, else none', () => {
    let state = applyEditTo(start(), (c) => splitLine(c, 'a'));
    expect(state.selectedId).toBe('a');
    const second = state.chart.lines[1]!.id;
    state = applyEditTo(state, (c) => c, second);
    expect(state.selectedId).toBe(second);
    state = applyEditTo(state, (c) => removeLine(c, second));
    expect(state.selectedId).toBe('a');
    state = applyEditTo(state, (c) => removeLine(c, 'a'));
    expect(state.selectedId).toBeNull();
  });

  it('keeps the last 20 charts: after 21 edits the oldest cannot be undone', () => {
    let state = start();
    const charts = [state.chart];
    for (let i = 1; i <= 21; i++) {
      state = applyEditTo(state, (c) => ({ ...c, song: { ...c.song, title: `v${i}` } }));
      charts.push(state.chart);
    }
    expect(state.history).toHaveLength(20);
    const titles: string[] = [];
    for (let undone = undoIn(state); undone; undone = undoIn(undone)) {
      state = undone;
      titles.push(state.chart.song.title);
    }
    expect(titles).toEqual(charts.slice(1, 21).reverse().map((c) => c.song.title));
    expect(state.chart).toBe(charts[1]);
  });

  it('undo after a split and merge returns the very chart before, with a dirty test by snapshot', () => {
    const state = start();
    const saved = snapshotOf(state.chart);
    const split = applyEditTo(state, (c) => splitLine(c, 'a'));
    expect(snapshotOf(split.chart)).not.toBe(saved);
    const back = undoIn(split)!;
    expect(back.chart).toBe(state.chart);
    expect(snapshotOf(back.chart)).toBe(saved);
    expect(undoIn(back)).toBeNull();
  });
});
