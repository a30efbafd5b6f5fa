import { describe, expect, it } from 'vitest';
import type { Chart, ChartLine } from '../shared/chart/chart';
import { exportKaraokeText, importKaraokeText, karaokeFileName } from './karaokeText';

function chart(lines: ChartLine[] = [], f0Hz: number[] = []): Chart {
  return {
    schemaVersion: 1,
    song: { title: 'Zwei Stimmen', artist: 'Die Band', durationMs: 30_000, key: 'A', bpm: 96, audioFingerprint: null },
    parts: ['P1'],
    lines,
    referencePitch: { hopMs: 10, f0Hz },
  };
}

const withoutIds = (c: Chart) => c.lines.map(({ id: _id, ...rest }) => rest);

// Written in the editor's own style: one-millisecond beats, one note per word.
const DUET = `#TITLE:Zwei Stimmen
#ARTIST:Die Band
#BPM:15000
#GAP:0
P1
: 1000 400 0 Hallo
: 1500 500 0  Welt
- 2000
: 3000 1000 0 Gemeinsam
- 4000
: 5000 200 0 nur
: 5200 300 0  ich
P2
: 3000 1000 0 Gemeinsam
- 4000
: 6000 800 0 Ich
: 7000 900 0  auch
E
`;

describe('karaoke text round trip', () => {
  it('a duet file reads into shared and solo lines and writes back unchanged', () => {
    const imported = importKaraokeText(chart(), DUET);
    expect(imported.parts).toEqual(['P1', 'P2']);
    expect(imported.lines.map((l) => [l.text, l.startMs, l.endMs, l.singers.join('+'), l.type])).toEqual([
      ['Hallo Welt', 1000, 2000, 'P1', 'solo'],
      ['Gemeinsam', 3000, 4000, 'P1+P2', 'duet'],
      ['nur ich', 5000, 5500, 'P1', 'solo'],
      ['Ich auch', 6000, 7900, 'P2', 'solo'],
    ]);
    expect(imported.lines.every((l) => /^l_[0-9a-f]{32}$/.test(l.id))).toBe(true);
    expect(exportKaraokeText(imported)).toBe(DUET);
  });

  it('a chart written and read again keeps every line, word and time', () => {
    const lines: ChartLine[] = [
      { id: 'a', startMs: 0, endMs: 900, text: 'eins zwei', words: [{ text: 'eins', startMs: 0, endMs: 433 }, { text: 'zwei', startMs: 433, endMs: 900 }], singers: ['P1'], type: 'solo' },
      { id: 'b', startMs: 1000, endMs: 1700, text: 'ohne Wortzeiten', words: [], singers: ['P1'], type: 'solo' },
    ];
    const original = chart(lines, new Array(100).fill(261.63));
    const text = exportKaraokeText(original);
    expect(text).toContain(': 0 433 0 eins'); // middle C is pitch 0
    const again = importKaraokeText(original, text);
    expect(withoutIds(again)[0]).toEqual(withoutIds(original)[0]);
    expect(again.lines[1]!.words.map((w) => [w.text, w.startMs, w.endMs])).toEqual([['ohne', 1000, 1350], ['Wortzeiten', 1350, 1700]]);
    expect(again.referencePitch).toBe(original.referencePitch);
  });
});

describe('importKaraokeText', () => {
  it('reads files of other editors: syllables, held notes, decimal comma, gap, CRLF and BOM', () => {
    const file = [
      '\uFEFF#TITLE:Fremd',
      '#BPM:300,0', // 50 ms per beat
      '#GAP:1000',
      ': 0 2 3 Hel',
      '* 2 2 5 lo ', // trailing blank: the word ends here
      'F 4 4 0 du',
      ': 8 2 0 ~',
      '- 12',
      'R 20 4 0 ja',
      'E',
      ': 99 1 0 hinter dem Ende',
    ].join('\r\n');
    const c = importKaraokeText(chart(), file);
    expect(c.lines.map((l) => [l.text, l.startMs, l.endMs, l.words.map((w) => `${w.text}@${w.startMs}-${w.endMs}`).join(' ')])).toEqual([
      ['Hello du', 1000, 1500, 'Hello@1000-1200 du@1200-1500'],
      ['ja', 2000, 2200, 'ja@2000-2200'],
    ]);
  });

  it('counts beats from each line break in relative files', () => {
    const c = importKaraokeText(chart(), '#BPM:15000\n#RELATIVE:yes\n: 0 10 0 a\n- 20 100\n: 0 10 0 b\nE\n');
    expect(c.lines.map((l) => [l.text, l.startMs])).toEqual([['a', 0], ['b', 100]]);
  });

  it.each([
    ['an unknown entry', '#BPM:300\n: 0 1 0 a\nhallo\n', 'Die Datei lässt sich nicht lesen: Zeile 3: unbekannter Eintrag.'],
    ['a note with a missing pitch', '#BPM:300\n:0 1 a\n', 'Die Datei lässt sich nicht lesen: Zeile 2: ungültige Note.'],
    ['a negative note length', '#BPM:300\n: 0 -1 0 a\n', 'Die Datei lässt sich nicht lesen: Zeile 2: ungültige Note.'],
    ['a line break without a beat', '#BPM:300\n: 0 1 0 a\n- x\n', 'Die Datei lässt sich nicht lesen: Zeile 3: ungültiger Zeilenumbruch.'],
    ['a ninth voice', '#BPM:300\nP9\n', 'Die Datei lässt sich nicht lesen: Zeile 2: ungültiger Part.'],
    ['a tempo that is not a number', '#TITLE:x\n#BPM:schnell\n', 'Die Datei lässt sich nicht lesen: Zeile 2: ungültiger Wert für #BPM.'],
    ['a note before the song starts', '#BPM:300\n#GAP:-100\n: 1 1 0 a\n', 'Die Datei lässt sich nicht lesen: Zeile 3: ungültige Note.'],
    ['no tempo', ': 0 1 0 a\n', 'Die Datei lässt sich nicht lesen: #BPM fehlt oder ist ungültig.'],
    ['no notes', '#BPM:300\nE\n', 'Die Datei enthält keine Noten.'],
    ['a line after the song’s end', '#BPM:15000\n: 29000 1001 0 a\n', 'Ungültiges Timing: '],
  ])('refuses %s', (_, file, text) => {
    expect(() => importKaraokeText(chart(), file)).toThrow(text);
  });
});

it.each([
  ['Die Band', 'Zwei Stimmen', 'Die Band - Zwei Stimmen.txt'],
  ['', '../../etc/passwd', 'etcpasswd.txt'],
  ['', '', 'Chart.txt'],
])('names the download after %j and %j', (artist, title, name) => {
  const c = chart();
  expect(karaokeFileName({ ...c, song: { ...c.song, artist, title } })).toBe(name);
});
