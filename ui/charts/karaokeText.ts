// The plain-text karaoke format the community's programs read: a header of `#KEY:value` tags
// (#TITLE, #ARTIST, #BPM, #GAP, #RELATIVE, #ENCODING, #AUDIO/#MP3, #P1/#P2 voice names), then
// notes `T beat length pitch text` (T one of : * F R G), line breaks `- beat` and, for several
// voices, one section per voice headed `P1`, `P2` …, ending with `E`. Beats are quarters of a
// #BPM beat after #GAP milliseconds: ms = GAP + beat × 60000 / (BPM × 4). Syllables of a word
// follow each other without a blank; a blank before or after a note's text ends the word.
//
// In a chart a word with several syllables is kept as one entry per syllable (the line's text
// holds the whole words), so syllable timing survives import and export.
import { validateChart, type Chart, type ChartLine, type ChartWord, type PartName } from '../shared/chart/chart';
import { newLineId, roundHalfUp, splitWords, typeForSingers } from './operations';
import { LIMITS } from '../shared/limits';
import { EDITOR } from './texts';

export interface KaraokeImport {
  chart: Chart;
  /** German notes on what was read but may need a look: encodings, glued words. */
  warnings: string[];
}

interface Note {
  beat: number;
  length: number;
  text: string;
  row: number;
}

interface Track {
  part: PartName;
  lines: Note[][];
}

// One separator (blank or tab) between the fields; the text keeps its own leading blank.
const NOTE = /^([:*FRG])[ \t]*(-?\d+)[ \t]+(-?\d+)[ \t]+(-?\d+)(?:[ \t](.*))?$/;
const BREAK = /^-[ \t]*(-?\d+)(?:[ \t]+(-?\d+))?$/;
const PART = /^P[ \t]*(\d+)$/;
const TAG = /^#([^:]+):(.*)$/;
const ROW_END = /\r\n|\r|\n/;

function fail(row: number, what: string): never {
  throw new Error(EDITOR.fileUnreadable(row, what));
}

/** A header number; the format allows a decimal comma. */
function headerNumber(value: string): number {
  const trimmed = value.replace(',', '.');
  return /^-?\d+(\.\d+)?$/.test(trimmed) ? Number(trimmed) : Number.NaN;
}

// ---------------------------------------------------------------------------------------------
// Bytes to text

const ENCODINGS: Record<string, string> = {
  CP1250: 'windows-1250',
  'WINDOWS-1250': 'windows-1250',
  CP1252: 'windows-1252',
  'WINDOWS-1252': 'windows-1252',
  UTF8: 'utf-8',
  'UTF-8': 'utf-8',
};

/** The file's rows as bytes, split at CR LF, a lone CR or LF. */
function byteRows(bytes: Uint8Array): Uint8Array[] {
  const rows: Uint8Array[] = [];
  let start = 0;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b !== 0x0a && b !== 0x0d) continue;
    rows.push(bytes.subarray(start, i));
    if (b === 0x0d && bytes[i + 1] === 0x0a) i++;
    start = i + 1;
  }
  rows.push(bytes.subarray(start));
  return rows;
}

/** The value of the first #ENCODING tag and its row; the tag itself is plain ASCII in every encoding. */
function encodingTag(rows: Uint8Array[]): { value: string; row: number } | null {
  const ascii = new TextDecoder('windows-1252');
  for (let i = 0; i < rows.length; i++) {
    const tag = TAG.exec(ascii.decode(rows[i]).trim());
    if (tag && tag[1]!.trim().toUpperCase() === 'ENCODING') {
      const value = tag[2]!.trim();
      return value === '' ? null : { value, row: i + 1 };
    }
  }
  return null;
}

/**
 * The text of a karaoke file's bytes, rows joined by LF. A byte order mark decides the
 * encoding, else #ENCODING (CP1250, CP1252, UTF8); without either, each row is read as UTF-8
 * and a row that is not valid UTF-8 as Windows-1252 (older files), with a warning when valid
 * UTF-8 rows with other letters stand beside them.
 */
export function decodeKaraokeFile(bytes: Uint8Array): { text: string; warnings: string[] } {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return { text: normalizeRows(new TextDecoder('utf-16le').decode(bytes)), warnings: [] };
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return { text: normalizeRows(new TextDecoder('utf-16be').decode(bytes)), warnings: [] };
  const bom = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  const rows = byteRows(bom ? bytes.subarray(3) : bytes);
  const warnings: string[] = [];
  const tag = bom ? null : encodingTag(rows);
  let fixed = bom ? 'utf-8' : null;
  if (tag) {
    fixed = ENCODINGS[tag.value.toUpperCase()] ?? null;
    if (!fixed) warnings.push(EDITOR.unknownEncoding(tag.row, tag.value));
  }
  if (fixed && fixed !== 'utf-8') {
    const decoder = new TextDecoder(fixed);
    return { text: rows.map((row) => decoder.decode(row)).join('\n'), warnings };
  }
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  const legacy = new TextDecoder('windows-1252');
  const legacyRows: number[] = [];
  let otherLetters = false;
  const text = rows
    .map((row, i) => {
      try {
        const decoded = utf8.decode(row);
        if (/[^\p{ASCII}]/u.test(decoded)) otherLetters = true;
        return decoded;
      } catch {
        legacyRows.push(i + 1);
        return legacy.decode(row);
      }
    })
    .join('\n');
  // A file that is Windows-1252 throughout is simply an older file; a mix deserves a look.
  if (legacyRows.length > 0 && (otherLetters || fixed === 'utf-8')) warnings.push(EDITOR.mixedEncoding(legacyRows));
  return { text, warnings };
}

function normalizeRows(text: string): string {
  return text.replace(/^\uFEFF/, '').split(ROW_END).join('\n');
}

// ---------------------------------------------------------------------------------------------
// Text to notes

function parse(text: string) {
  const rows = text.replace(/^\uFEFF/, '').split(ROW_END);
  let bpm = Number.NaN;
  let gap = 0;
  let relative = false;
  const tracks: Track[] = [];
  let track: Track | undefined;
  // In relative files every voice counts from its own last line break.
  const offsets = new Map<Track, number>();
  let current: Note[] = [];
  const open = (): Track => {
    if (!track) {
      track = { part: 'P1', lines: [] };
      tracks.push(track);
    }
    return track;
  };
  const closeLine = () => {
    if (current.length === 0) return;
    open().lines.push(current);
    current = [];
  };
  for (let i = 0; i < rows.length; i++) {
    const row = i + 1;
    const raw = rows[i]!;
    const trimmed = raw.trim();
    if (trimmed === '') continue;
    if (trimmed === 'E') break;
    const tag = TAG.exec(trimmed);
    if (tag) {
      const key = tag[1]!.trim().toUpperCase();
      const value = tag[2]!.trim();
      // An empty value counts as no tag at all.
      if (value === '') continue;
      if (key === 'BPM') {
        bpm = headerNumber(value);
        if (!(bpm > 0)) fail(row, EDITOR.badHeader + '#BPM.');
      } else if (key === 'GAP') {
        gap = headerNumber(value);
        if (!Number.isFinite(gap)) fail(row, EDITOR.badHeader + '#GAP.');
      } else if (key === 'RELATIVE') {
        relative = value.toLowerCase() === 'yes';
      }
      continue;
    }
    const part = PART.exec(trimmed);
    if (part) {
      const n = Number(part[1]);
      if (!(n >= 1 && n <= 8)) fail(row, EDITOR.badPart);
      closeLine();
      const name = `P${n}` as PartName;
      track = tracks.find((t) => t.part === name);
      if (!track) {
        track = { part: name, lines: [] };
        tracks.push(track);
      }
      continue;
    }
    const note = NOTE.exec(raw.replace(/^[ \t]+/, ''));
    if (note) {
      const length = Number(note[3]);
      if (length < 0) fail(row, EDITOR.badNote);
      const offset = relative ? (offsets.get(open()) ?? 0) : 0;
      current.push({ beat: Number(note[2]) + offset, length, text: note[5] ?? '', row });
      continue;
    }
    const lineBreak = BREAK.exec(trimmed);
    if (lineBreak) {
      closeLine();
      if (relative) {
        const voice = open();
        offsets.set(voice, (offsets.get(voice) ?? 0) + Number(lineBreak[2] ?? lineBreak[1]));
      }
      continue;
    }
    fail(row, trimmed.startsWith('-') ? EDITOR.badBreak : /^[:*FRG]/.test(trimmed) ? EDITOR.badNote : EDITOR.unknownEntry);
  }
  closeLine();
  if (!(bpm > 0)) throw new Error(EDITOR.fileNoBpm);
  if (tracks.every((t) => t.lines.length === 0)) throw new Error(EDITOR.fileNoNotes);
  return { bpm, gap, tracks };
}

/** One word of a phrase: its syllables (each a chart word) and their file rows. */
interface WordGroup {
  syllables: ChartWord[];
  rows: number[];
}

interface Phrase {
  startMs: number;
  endMs: number;
  words: WordGroup[];
  /** The row that ends last, for a phrase past the song's end. */
  lastRow: number;
}

/**
 * A phrase's notes as words of syllables. A word begins where a note's text starts with a
 * blank or the one before ended with one; "~" continues the syllable before it. Notes whose
 * text is only blank carry no syllable but belong to the phrase's span.
 */
function phraseOf(notes: Note[], ms: (beat: number, row: number) => number): Phrase {
  const words: WordGroup[] = [];
  let previous = '';
  let startMs = Infinity;
  let endMs = -Infinity;
  let lastRow = notes[0]!.row;
  for (const note of [...notes].sort((a, b) => a.beat - b.beat)) {
    const noteStart = ms(note.beat, note.row);
    const noteEnd = Math.max(noteStart + 1, ms(note.beat + note.length, note.row));
    startMs = Math.min(startMs, noteStart);
    if (noteEnd >= endMs) lastRow = note.row;
    endMs = Math.max(endMs, noteEnd);
    const held = /^\s*~/.test(note.text);
    const syllable = note.text.trim().replace(/^~/, '').trim();
    const word = words.at(-1);
    const last = word?.syllables.at(-1);
    const continues = word !== undefined && !/^\s/.test(note.text) && !/\s$/.test(previous);
    previous = note.text;
    if (held && last && syllable === '') {
      last.endMs = Math.max(last.endMs, noteEnd);
    } else if (syllable === '') {
      continue;
    } else if (continues) {
      word.syllables.push({ text: syllable, startMs: noteStart, endMs: noteEnd });
      word.rows.push(note.row);
    } else {
      words.push({ syllables: [{ text: syllable, startMs: noteStart, endMs: noteEnd }], rows: [note.row] });
    }
  }
  return { startMs, endMs, words, lastRow };
}

const GLUED = /\p{Ll}$/u;
const GLUED_NEXT = /^\p{Lu}/u;

/**
 * The row where a word's syllables join a lower-case end to an upper-case start ("Hallo" +
 * "Welt"), as words written without blanks between them do; null for an ordinary word.
 */
function gluedAt(word: WordGroup): number | null {
  const i = word.syllables.findIndex((s, k) => k > 0 && GLUED.test(word.syllables[k - 1]!.text) && GLUED_NEXT.test(s.text));
  return i < 0 ? null : word.rows[i]!;
}

/**
 * The chart with its lines and words replaced by those of a karaoke text file (parts used by
 * the file are added), after the chart check, and warnings on what may need a look. Throws a
 * German text naming the file's row for anything it cannot read.
 */
export function importKaraokeText(chart: Chart, text: string): KaraokeImport {
  const { bpm, gap, tracks } = parse(text);
  const ms = (beat: number, row: number) => {
    const value = roundHalfUp(gap + (beat * 15000) / bpm);
    if (value < 0) fail(row, EDITOR.badNote);
    return value;
  };
  const lines: ChartLine[] = [];
  const shared = new Map<string, ChartLine>();
  const glued: { line: ChartLine; row: number; word: string }[] = [];
  let phrasesWithSyllables = 0;
  let blankSeparated = false;
  let firstRow = Infinity;
  let pastEnd: { row: number; endMs: number } | null = null;
  for (const track of tracks) {
    for (const notes of track.lines) {
      const phrase = phraseOf(notes, ms);
      if (phrase.endMs > chart.song.durationMs && (!pastEnd || phrase.lastRow < pastEnd.row)) {
        pastEnd = { row: phrase.lastRow, endMs: phrase.endMs };
      }
      const words = phrase.words.flatMap((w) => w.syllables);
      const lineText = phrase.words.map((w) => w.syllables.map((s) => s.text).join('')).join(' ');
      // The chart's limits, said with the file's row rather than the chart's inner paths.
      const row = notes[0]!.row;
      if (words.length > LIMITS.chart.maxWordsPerLine) fail(row, EDITOR.tooManySyllables);
      if ([...lineText].length > LIMITS.chart.maxLineChars) fail(row, EDITOR.lineTooLong);
      const long = phrase.words.find((w) => w.syllables.some((s) => [...s.text].length > LIMITS.chart.maxWordChars));
      if (long) fail(long.rows[0]!, EDITOR.syllableTooLong);
      if (phrase.words.length > 1) blankSeparated = true;
      if (notes.length > 1) phrasesWithSyllables++;
      firstRow = Math.min(firstRow, notes[0]!.row);
      // A line sung alike by several voices appears once in each voice's section.
      const key = JSON.stringify([phrase.startMs, phrase.endMs, lineText, words]);
      const same = shared.get(key);
      if (same) {
        if (!same.singers.includes(track.part)) same.singers.push(track.part);
        same.type = typeForSingers(same.singers);
        continue;
      }
      const line: ChartLine = {
        id: newLineId(),
        startMs: phrase.startMs,
        endMs: phrase.endMs,
        text: lineText,
        words,
        singers: [track.part],
        type: 'solo',
      };
      shared.set(key, line);
      lines.push(line);
      for (const word of phrase.words) {
        const row = gluedAt(word);
        if (row !== null) glued.push({ line, row, word: word.syllables.map((s) => s.text).join('') });
      }
    }
  }
  if (pastEnd) throw new Error(EDITOR.fileLongerThanSong(pastEnd.row, pastEnd.endMs, chart.song.durationMs));
  if (lines.length > LIMITS.chart.maxLines) throw new Error(EDITOR.tooManyLines);
  if (lines.reduce((sum, line) => sum + line.words.length, 0) > LIMITS.chart.maxWords) throw new Error(EDITOR.tooManySyllablesInAll);
  lines.sort((a, b) => a.startMs - b.startMs);
  const used = new Set<PartName>([...chart.parts, ...lines.flatMap((l) => l.singers)]);
  const parts = [...used].sort();
  for (const line of lines) line.singers.sort();

  const warnings: string[] = [];
  if (!blankSeparated && phrasesWithSyllables >= 3) {
    warnings.push(EDITOR.noBlanks(firstRow));
  } else if (glued.length > 0) {
    const places = glued.slice(0, 3).map((g) => EDITOR.gluedPlace(lines.indexOf(g.line) + 1, g.row, g.word));
    warnings.push(EDITOR.gluedWords(places, glued.length - places.length));
  }
  return { chart: validateChart({ ...chart, parts, lines }), warnings };
}

/** A file's bytes read (see `decodeKaraokeFile`) and imported; warnings of both steps. */
export function importKaraokeFile(chart: Chart, bytes: Uint8Array): KaraokeImport {
  const decoded = decodeKaraokeFile(bytes);
  const imported = importKaraokeText(chart, decoded.text);
  return { chart: imported.chart, warnings: [...decoded.warnings, ...imported.warnings] };
}

// ---------------------------------------------------------------------------------------------
// Chart to text

/** The note pitch (0 = middle C) of the reference contour's median over a span; null when unvoiced. */
function pitchOver(chart: Chart, startMs: number, endMs: number): number | null {
  const { hopMs, f0Hz } = chart.referencePitch;
  const voiced: number[] = [];
  for (let i = Math.floor(startMs / hopMs); i < Math.ceil(endMs / hopMs) && i < f0Hz.length; i++) {
    if (f0Hz[i]! > 0) voiced.push(f0Hz[i]!);
  }
  if (voiced.length === 0) return null;
  voiced.sort((a, b) => a - b);
  const median = voiced[voiced.length >> 1]!;
  const note = Math.round(69 + 12 * Math.log2(median / 440)) - 60;
  return Math.min(67, Math.max(-60, note));
}

/** The words written for a line: its own, or its text spread over it when it has none. */
function exportWords(line: ChartLine): ChartWord[] {
  if (line.words.length > 0) return line.words;
  const texts = splitWords(line.text);
  const span = line.endMs - line.startMs;
  const n = texts.length;
  if (n === 0 || n > span) return [];
  return texts.map((text, i) => ({
    text,
    startMs: line.startMs + Math.floor((i * span) / n),
    endMs: line.startMs + Math.floor(((i + 1) * span) / n),
  }));
}

/**
 * For each chart word, whether it begins a word of the line's text: consecutive entries that
 * spell one word of the text are its syllables. Where they do not spell the text, every entry
 * is a word of its own.
 */
function wordStarts(line: ChartLine, words: ChartWord[]): boolean[] {
  const texts = splitWords(line.text);
  const starts: boolean[] = [];
  let t = 0;
  let spelled = '';
  for (const word of words) {
    const target = texts[t];
    if (target === undefined) return words.map(() => true);
    starts.push(spelled === '');
    spelled += word.text;
    if (spelled === target) {
      t++;
      spelled = '';
    } else if (!target.startsWith(spelled)) {
      return words.map(() => true);
    }
  }
  return spelled === '' && t === texts.length ? starts : words.map(() => true);
}

interface OutNote {
  type: ':' | 'F';
  startMs: number;
  endMs: number;
  pitch: number;
  text: string;
}

/**
 * A line's notes: one per chart word (syllables without a blank between them), and a blank
 * freestyle note, which is not scored, where the line reaches beyond its words, so its span
 * reads back unchanged.
 */
function lineNotes(chart: Chart, line: ChartLine): OutNote[] {
  const words = exportWords(line);
  if (words.length === 0) return [{ type: 'F', startMs: line.startMs, endMs: line.endMs, pitch: 0, text: ' ' }];
  const starts = wordStarts(line, words);
  const notes: OutNote[] = [];
  const first = words[0]!.startMs;
  const last = Math.max(...words.map((w) => w.endMs));
  if (line.startMs < first) notes.push({ type: 'F', startMs: line.startMs, endMs: first, pitch: 0, text: ' ' });
  let pitch = 0;
  words.forEach((word, i) => {
    // An unvoiced stretch keeps the pitch before it rather than jumping to middle C.
    pitch = pitchOver(chart, word.startMs, word.endMs) ?? pitch;
    const blank = starts[i] && notes.some((n) => n.type === ':') ? ' ' : '';
    notes.push({ type: ':', startMs: word.startMs, endMs: word.endMs, pitch, text: blank + word.text });
  });
  if (line.endMs > last) notes.push({ type: 'F', startMs: last, endMs: line.endMs, pitch: 0, text: ' ' });
  return notes;
}

/** The time of a beat, exactly as the import computes it. */
function beatMs(gap: number, bpm: number, beat: number): number {
  return roundHalfUp(gap + (beat * 15000) / bpm);
}

/** The beat nearest to a time. */
function beatOf(gap: number, bpm: number, ms: number): number {
  return Math.round((ms - gap) / (15000 / bpm));
}

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b];
  return a;
}

/** Beats of at least 10 ms, as files written by hand have them. */
const HAND_MADE_BPM = 1500;

/**
 * The file's tempo, so that every time falls on a beat to within half a millisecond and reads
 * back exactly: the song's tempo doubled as often as needed, while a beat stays at least 10 ms
 * long; else the slower of that and the tempo whose beat is the largest whole number of
 * milliseconds all times share (as in a file made at another tempo and read in). Doubling
 * always ends: a beat shorter than a millisecond fits every time.
 */
export function exportTempo(songBpm: number, gap: number, times: number[]): number {
  const fits = (bpm: number) => times.every((t) => beatMs(gap, bpm, beatOf(gap, bpm, t)) === t);
  let bpm = songBpm;
  for (let i = 0; i < 40 && !fits(bpm); i++) bpm = songBpm * 2 ** (i + 1);
  if (bpm <= HAND_MADE_BPM) return bpm;
  const step = times.reduce((g, t) => gcd(g, Math.abs(t - gap)), 0);
  const shared = 15000 / step;
  return step > 1 && shared < bpm && fits(shared) ? shared : bpm;
}

function headerValue(value: string): string {
  return value.replace(/[\r\n]+/g, ' ').trim();
}

/** A header number as the format writes it, with a decimal comma. */
function headerNumberText(value: number): string {
  return String(value).replace('.', ',');
}

/**
 * The chart as a karaoke text file for the song file `audioFile`: tempo and gap chosen so every
 * time reads back exactly (see `exportTempo`); several voices get a name and a section each.
 */
export function exportKaraokeText(chart: Chart, audioFile: string): string {
  const used = chart.parts.filter((part) => chart.lines.some((line) => line.singers.includes(part)));
  const sections: (PartName | null)[] = used.length > 1 || (used.length === 1 && used[0] !== 'P1') ? used : [null];
  const written = sections.map((part) => ({
    part,
    lines: chart.lines.filter((line) => part === null || line.singers.includes(part)).map((line) => ({ line, notes: lineNotes(chart, line) })),
  }));
  const all = written.flatMap((s) => s.lines.flatMap((l) => l.notes));
  // A chart may hold far more notes than a call takes arguments: no spreading here.
  const gap = all.reduce((least, n) => Math.min(least, n.startMs), all[0]?.startMs ?? 0);
  const bpm = exportTempo(chart.song.bpm, gap, all.flatMap((n) => [n.startMs, n.endMs]));
  const beat = (ms: number) => beatOf(gap, bpm, ms);

  const out = [
    `#TITLE:${headerValue(chart.song.title)}`,
    `#ARTIST:${headerValue(chart.song.artist)}`,
    `#MP3:${headerValue(audioFile)}`,
    `#AUDIO:${headerValue(audioFile)}`,
    `#BPM:${headerNumberText(bpm)}`,
    `#GAP:${gap}`,
  ];
  for (const { part } of written) if (part) out.push(`#${part}:${EDITOR.voiceName(Number(part.slice(1)))}`);
  for (const { part, lines } of written) {
    if (part) out.push(part);
    let previousEnd: number | null = null;
    for (const { line, notes } of lines) {
      if (previousEnd !== null) out.push(`- ${beat(Math.min(previousEnd, line.startMs))}`);
      for (const note of notes) {
        const start = beat(note.startMs);
        out.push(`${note.type} ${start} ${beat(note.endMs) - start} ${note.pitch} ${note.text}`);
      }
      previousEnd = line.endMs;
    }
  }
  out.push('E');
  return out.join('\n') + '\n';
}

function safeName(text: string): string {
  return text.normalize('NFKC').replace(/[^\p{L}\p{N} ._-]+/gu, '').replace(/^[. ]+/, '').trim();
}

/** A download name for the exported file: artist and title with only safe characters. */
export function karaokeFileName(chart: Chart, extension = 'txt'): string {
  const base = [chart.song.artist, chart.song.title]
    .map(safeName)
    .filter((s) => s !== '')
    .join(' - ');
  return (base || 'Chart').slice(0, 120) + '.' + extension;
}

/** The song file the exported text names: the text file's name with the uploaded song's ending. */
export function karaokeAudioName(chart: Chart, originalPath: string): string {
  const ending = /\.([A-Za-z0-9]{1,8})$/.exec(originalPath)?.[1]?.toLowerCase() ?? 'mp3';
  return karaokeFileName(chart, ending);
}
