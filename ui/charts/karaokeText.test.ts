import { describe, expect, it } from 'vitest';
import type { Chart, ChartLine, PartName } from '../shared/chart/chart';
import { decodeKaraokeFile, exportKaraokeText, importKaraokeFile, importKaraokeText, karaokeAudioName, karaokeFileName } from './karaokeText';

function chart(lines: ChartLine[] = [], options: { f0Hz?: number[]; bpm?: number; parts?: PartName[] } = {}): Chart {
  return {
    schemaVersion: 1,
    song: { title: 'Zwei Stimmen', artist: 'Die Band', durationMs: 30_000, key: 'A', bpm: options.bpm ?? 96, audioFingerprint: null },
    parts: options.parts ?? ['P1'],
    lines,
    referencePitch: { hopMs: 10, f0Hz: options.f0Hz ?? [] },
  };
}

function line(id: string, startMs: number, endMs: number, text: string, words: [string, number, number][], singers: PartName[] = ['P1']): ChartLine {
  const type = singers.length === 1 ? 'solo' : singers.length === 2 ? 'duet' : 'group';
  return { id, startMs, endMs, text, words: words.map(([t, s, e]) => ({ text: t, startMs: s, endMs: e })), singers, type };
}

const withoutIds = (c: Chart) => c.lines.map(({ id: _id, ...rest }) => rest);

/** Lines as text, start, end, singers and their words with times. */
const summary = (c: Chart) =>
  c.lines.map((l) => `${l.text} ${l.startMs}-${l.endMs} ${l.singers.join('+')} [${l.words.map((w) => `${w.text}@${w.startMs}-${w.endMs}`).join(' ')}]`);

/** A file's bytes from ASCII text and raw byte values. */
function bytes(...parts: (string | number[])[]): Uint8Array {
  return new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)));
}

const header = (...rows: string[]) => ['#TITLE:Lied', '#ARTIST:Band', '#BPM:300', ...rows].join('\n') + '\n';

describe('karaoke text round trip', () => {
  // 96 BPM: a quarter beat lasts 156.25 ms, so 625 ms is four of them.
  const onBeat = [line('a', 1250, 2500, 'Hallo Welt', [['Hallo', 1250, 1875], ['Welt', 1875, 2500]])];
  it.each([
    ['a solo on the song’s beat', chart(onBeat), '96'],
    ['a chart read from a file at another tempo', chart([line('a', 1000, 2000, 'fünfzig', [['fünf', 1000, 1350], ['zig', 1350, 2000]])]), '300'],
    ['syllables kept as such, the line’s text as words', chart([line('a', 1000, 2400, 'Sonnenschein da', [['Son', 1000, 1200], ['nen', 1200, 1500], ['schein', 1500, 1900], ['da', 2000, 2400]])])],
    ['a line reaching beyond its words at both ends', chart([line('a', 500, 3000, 'mitten drin', [['mitten', 900, 1400], ['drin', 1400, 2000]])])],
    ['an empty line without words and overlapping lines', chart([line('a', 0, 900, '', []), line('b', 800, 1700, 'eins', [['eins', 800, 1700]])])],
    ['words overlapping each other', chart([line('a', 100, 1000, 'a b', [['a', 100, 700], ['b', 500, 1000]])])],
    ['a duet with a shared line', chart([
      line('a', 1000, 2000, 'Hallo Welt', [['Hallo', 1000, 1400], ['Welt', 1500, 2000]], ['P1']),
      line('b', 3000, 4000, 'Gemeinsam', [['Gemeinsam', 3000, 4000]], ['P1', 'P2']),
      line('c', 6000, 7900, 'Ich auch', [['Ich', 6000, 6800], ['auch', 7000, 7900]], ['P2']),
    ], { parts: ['P1', 'P2'] })],
    ['a group of three voices', chart([line('a', 10, 20, 'alle', [['alle', 10, 20]], ['P1', 'P2', 'P3'])], { parts: ['P1', 'P2', 'P3'] })],
    ['a single voice that is not the first', chart([line('a', 10, 20, 'zwei', [['zwei', 10, 20]], ['P2'])], { parts: ['P2'] })],
    ['odd times and a fractional tempo', chart([line('a', 1, 29_999, 'x y', [['x', 1, 2], ['y', 17_777, 29_999]])], { bpm: 123.45 })],
    ['a line ending with the song', chart([line('a', 29_000, 30_000, 'Ende', [['Ende', 29_000, 30_000]])])],
  ])('%s reads back unchanged', (_, original, bpm?: string) => {
    const text = exportKaraokeText(original, 'Die Band - Zwei Stimmen.mp3');
    const again = importKaraokeText(original, text);
    expect(again.warnings).toEqual([]);
    expect(again.chart.parts).toEqual(original.parts);
    expect(withoutIds(again.chart)).toEqual(withoutIds(original));
    expect(again.chart.referencePitch).toBe(original.referencePitch);
    // A real tempo: the song's, doubled as often as the times need, or that of a whole-millisecond beat all times share.
    const written = Number(/^#BPM:(.*)$/m.exec(text)![1]!.replace(',', '.'));
    expect(Math.log2(written / original.song.bpm) % 1 === 0 || Number.isInteger(15000 / written)).toBe(true);
    if (bpm) expect(/^#BPM:(.*)$/m.exec(text)![1]).toBe(bpm);
  });

  it('writes a file the community’s programs read: header, gap, voices, syllables, pitch', () => {
    // Middle C for the first 1.2 s, unvoiced after it, the A above from 2 s.
    const f0Hz = [...new Array(130).fill(261.63), ...new Array(70).fill(0), ...new Array(100).fill(440)];
    const c = chart(
      [
        line('a', 1250, 2500, 'Sonne da', [['Son', 1250, 1328], ['ne', 1328, 1875], ['da', 1875, 2500]], ['P1']),
        line('b', 2500, 2813, 'ja', [['ja', 2500, 2813]], ['P1', 'P2']),
      ],
      { f0Hz, bpm: 96, parts: ['P1', 'P2'] },
    );
    expect(exportKaraokeText(c, 'Die Band - Zwei Stimmen.ogg')).toBe(
      [
        '#TITLE:Zwei Stimmen',
        '#ARTIST:Die Band',
        '#MP3:Die Band - Zwei Stimmen.ogg',
        '#AUDIO:Die Band - Zwei Stimmen.ogg',
        '#BPM:192', // 96 leaves 1328 off the beat; 192 has beats of 78.125 ms
        '#GAP:1250',
        '#P1:Stimme 1',
        '#P2:Stimme 2',
        'P1',
        ': 0 1 0 Son', // middle C
        ': 1 7 0 ne', // no voice here: the pitch before it
        ': 8 8 9  da', // the A above
        '- 16',
        ': 16 4 9 ja',
        'P2',
        ': 16 4 9 ja',
        'E',
        '',
      ].join('\n'),
    );
  });

  it('writes a chart of more notes than a call takes arguments', () => {
    // 10,000 lines of 20 words: 200,000 notes.
    const lines = Array.from({ length: 10_000 }, (_, i) =>
      line(`l${i}`, 5 + i * 300, 5 + i * 300 + 200, 'w', Array.from({ length: 20 }, (_, k): [string, number, number] => ['w', 5 + i * 300 + k * 10, 5 + i * 300 + k * 10 + 10])),
    );
    const big = chart(lines);
    big.song.durationMs = 3_600_000;
    const text = exportKaraokeText(big, 'x.mp3');
    expect(text).toMatch(/^#GAP:5$/m);
    expect(text.split('\n').filter((row) => row.startsWith(':'))).toHaveLength(200_000);
  });

  it('spreads a line’s text over it where the chart has no word times', () => {
    const original = chart([line('a', 1000, 1700, 'ohne Wortzeiten', [])]);
    const again = importKaraokeText(original, exportKaraokeText(original, 'x.mp3')).chart;
    expect(summary(again)).toEqual(['ohne Wortzeiten 1000-1700 P1 [ohne@1000-1350 Wortzeiten@1350-1700]']);
  });
});

describe('importKaraokeText', () => {
  it.each([
    [
      'syllables, held notes, decimal comma, gap, CRLF and BOM',
      ['\uFEFF#TITLE:Fremd', '#BPM:300,0', '#GAP:1000', ': 0 2 3 Hel', '* 2 2 5 lo ', 'F 4 4 0 du', ': 8 2 0 ~', '- 12', 'R 20 4 0 ja', 'E', ': 99 1 0 hinter dem Ende'].join('\r\n'),
      ['Hello du 1000-1500 P1 [Hel@1000-1100 lo@1100-1200 du@1200-1500]', 'ja 2000-2200 P1 [ja@2000-2200]'],
    ],
    [
      'a phrase ending in a blank note keeps its length',
      header(': 0 4 0 Hal', ': 4 4 0 lo', ': 10 10 0  ', '- 22', ': 24 4 0 weiter', 'E'),
      ['Hallo 0-1000 P1 [Hal@0-200 lo@200-400]', 'weiter 1200-1400 P1 [weiter@1200-1400]'],
    ],
    [
      'a phrase starting with a blank note and one of blank notes only',
      header(': 0 4 0  ', ': 4 4 0 an', '- 10', ': 10 4 0 ', 'E'),
      ['an 0-400 P1 [an@200-400]', ' 500-700 P1 []'],
    ],
    ['rows ending in a lone CR', '#BPM:300\r: 0 2 0 a\r: 2 2 0  b\rE\r', ['a b 0-200 P1 [a@0-100 b@100-200]']],
    ['empty header values, which count as absent', '#TITLE:\n#GAP:\n#RELATIVE:\n#BPM:300\n: 2 2 0 a\n', ['a 100-200 P1 [a@100-200]']],
    ['tabs between the fields', '#BPM:300\n:\t0\t2\t0\ta\n:\t2\t2\t0\t b\n-\t4\n*\t6 2\t1\tc\n', ['a b 0-200 P1 [a@0-100 b@100-200]', 'c 300-400 P1 [c@300-400]']],
    [
      'relative timing counted per voice',
      '#BPM:300\n#RELATIVE:YES\nP1\n: 0 2 0 a\n- 4 10\n: 0 2 0 b\nP2\n: 0 2 0 c\n- 4 20\n: 0 2 0 d\nP1\n- 4 10\n: 0 2 0 e\n',
      ['a 0-100 P1 [a@0-100]', 'c 0-100 P2 [c@0-100]', 'b 500-600 P1 [b@500-600]', 'e 1000-1100 P1 [e@1000-1100]', 'd 1000-1100 P2 [d@1000-1100]'],
    ],
  ])('reads %s', (_, file, lines) => {
    const imported = importKaraokeText(chart([], { parts: ['P1', 'P2'] }), file);
    expect(summary(imported.chart)).toEqual(lines);
    expect(imported.warnings).toEqual([]);
  });

  it('warns of words glued without blanks and says where', () => {
    const { chart: c, warnings } = importKaraokeText(chart(), header(': 0 2 0 Guten', ': 2 2 0  Morgen', '- 4', ': 6 2 0 Hallo', ': 8 2 0 Welt', ': 10 2 0  und', ': 12 2 0  DuUnd', ': 14 2 0 Ich'));
    expect(c.lines[1]!.text).toBe('HalloWelt und DuUndIch');
    expect(warnings).toEqual([
      'Wörter ohne Leerzeichen dazwischen? Songzeile 2 (Dateizeile 8): „HalloWelt“, Songzeile 2 (Dateizeile 11): „DuUndIch“. Bitte den Text dort prüfen.',
    ]);

    const noBlanks = header(': 0 2 0 ich', ': 2 2 0 bin', '- 4', ': 4 2 0 du', ': 6 2 0 bist', '- 8', ': 8 2 0 wir', ': 10 2 0 sind');
    expect(importKaraokeText(chart(), noBlanks).warnings).toEqual([
      'Die Datei trennt Wörter nicht durch Leerzeichen (ab Zeile 4); jede Zeile wurde ein einziges Wort. Bitte die Texte prüfen.',
    ]);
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
    ['an empty tempo', '#BPM:\n: 0 1 0 a\n', 'Die Datei lässt sich nicht lesen: #BPM fehlt oder ist ungültig.'],
    ['no notes', '#BPM:300\nE\n', 'Die Datei enthält keine Noten.'],
    ['a phrase of 501 syllables', '#BPM:15000\n- 0\n' + Array.from({ length: 501 }, (_, i) => `: ${i} 1 0 a`).join('\n'), 'Die Datei lässt sich nicht lesen: Zeile 3: mehr als 500 Silben in einer Songzeile.'],
    [
      'more than 2000 lines',
      '#BPM:15000\n' + Array.from({ length: 2001 }, (_, i) => `: ${i * 2} 1 0 a\n- ${i * 2 + 1}`).join('\n'),
      'Die Datei lässt sich nicht lesen: mehr als 2.000 Songzeilen.',
    ],
    [
      'more than 20,000 syllables in all',
      '#BPM:15000\n' + Array.from({ length: 41 }, (_, l) => Array.from({ length: 500 }, (_, k) => `: ${l * 501 + k} 1 0 a`).join('\n') + `\n- ${l * 501 + 500}`).join('\n'),
      'Die Datei lässt sich nicht lesen: mehr als 20.000 Silben.',
    ],
    ['a syllable of 201 letters', `#BPM:300\n: 0 1 0 a\n: 1 1 0  ${'x'.repeat(201)}\n`, 'Die Datei lässt sich nicht lesen: Zeile 3: Silbe länger als 200 Zeichen.'],
    [
      'a file longer than the song, by its row',
      '#BPM:300\n: 0 2 0 a\n- 2\n: 590 8 0 b\n: 598 3 0 c\n- 610\n: 700 1 0 d\n',
      'Die Datei ist länger als der Song: Zeile 5 endet bei 30,05 s, der Song schon bei 30 s.',
    ],
  ])('refuses %s', (_, file, text) => {
    expect(() => importKaraokeText(chart(), file)).toThrow(text);
  });
});

describe('decodeKaraokeFile', () => {
  // "Łódź řeč" in Windows-1250; the same bytes read as Windows-1252 would be "£ódŸ řeè".
  const polishCzech = [0xa3, 0xf3, 0x64, 0x9f, 0x20, 0xf8, 0x65, 0xe8];
  it.each([
    ['#ENCODING:CP1250', bytes('#ENCODING:CP1250\n#BPM:300\n: 0 2 0 ', polishCzech, '\n'), 'Łódź řeč', []],
    ['#ENCODING:CP1252', bytes('#ENCODING:cp1252\n#BPM:300\n: 0 2 0 ', [0x47, 0x72, 0xfc, 0xdf, 0x65], '\n'), 'Grüße', []],
    ['#ENCODING:UTF8', bytes('#ENCODING:UTF8\n#BPM:300\n: 0 2 0 ', [0xc5, 0x81, 0xc3, 0xb3, 0x64, 0xc5, 0xba], '\n'), 'Łódź', []],
    ['an older file in Windows-1252 throughout', bytes('#BPM:300\n: 0 2 0 ', [0x47, 0x72, 0xfc, 0xdf, 0x65], '\n'), 'Grüße', []],
    [
      'one stray byte in a UTF-8 file, by rows',
      bytes('#BPM:300\n: 0 2 0 ', [0x47, 0x72, 0xc3, 0xbc, 0xc3, 0x9f, 0x65], '\n: 2 2 0  Caf', [0xe9], '\n'),
      'Grüße Café',
      ['Zeile 3 ist kein gültiges UTF-8 und wurde als Windows-1252 gelesen; bitte Umlaute dort prüfen.'],
    ],
    [
      'an unknown encoding',
      bytes('#ENCODING:EBCDIC\n#BPM:300\n: 0 2 0 ', [0x47, 0x72, 0xc3, 0xbc, 0xc3, 0x9f, 0x65], '\n'),
      'Grüße',
      ['Zeile 1: unbekannte Zeichenkodierung „EBCDIC“; die Datei wurde als UTF-8 oder Windows-1252 gelesen.'],
    ],
    ['a UTF-16 file with its byte order mark', bytes([0xff, 0xfe], [...'#BPM:300\r\n: 0 2 0 Grüße\r\n'].flatMap((ch) => [ch.charCodeAt(0), 0])), 'Grüße', []],
  ])('reads %s', (_, file, text, warnings) => {
    const imported = importKaraokeFile(chart(), file);
    expect(imported.chart.lines.map((l) => l.text).join(' ')).toBe(text);
    expect(imported.warnings).toEqual(warnings);
  });

  it('keeps the file’s rows, however they end, for the row numbers of messages', () => {
    expect(decodeKaraokeFile(bytes('a\r\nb\rc\n\nd')).text).toBe('a\nb\nc\n\nd');
  });
});

describe('file names', () => {
  it.each([
    ['Die Band', 'Zwei Stimmen', 'Die Band - Zwei Stimmen.txt'],
    ['', '../../etc/passwd', 'etcpasswd.txt'],
    ['', '', 'Chart.txt'],
  ])('names the download after %j and %j', (artist, title, name) => {
    const c = chart();
    expect(karaokeFileName({ ...c, song: { ...c.song, artist, title } })).toBe(name);
  });

  it.each([
    ['group/song/original.OGG', 'Die Band - Zwei Stimmen.ogg'],
    ['group/song/original', 'Die Band - Zwei Stimmen.mp3'],
  ])('names the song file beside it after %j', (path, name) => {
    expect(karaokeAudioName(chart(), path)).toBe(name);
  });
});
