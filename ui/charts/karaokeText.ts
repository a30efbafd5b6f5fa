// The plain-text karaoke format that sing-along programs read: a header of `#KEY:value` tags
// (#TITLE, #ARTIST, #BPM, #GAP), then notes `: beat length pitch text`, line breaks `- beat`
// and, for several voices, one section per voice headed `P1`, `P2` …, ending with `E`.
// A beat lasts 15000 / BPM milliseconds (BPM counts quarter beats) after #GAP milliseconds.
import { validateChart, type Chart, type ChartLine, type ChartWord, type PartName } from '../shared/chart/chart';
import { newLineId, roundHalfUp, splitWords, typeForSingers } from './operations';
import { EDITOR } from './texts';

/** Exported files count in beats of one millisecond, so every time survives a round trip. */
const EXPORT_BPM = 15000;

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

const NOTE = /^([:*FRG])[ \t]+(-?\d+)[ \t]+(-?\d+)[ \t]+(-?\d+)(?: (.*))?$/;
const BREAK = /^-[ \t]*(-?\d+)(?:[ \t]+(-?\d+))?$/;
const PART = /^P[ \t]*(\d+)$/;
const TAG = /^#([^:]+):(.*)$/;

function fail(row: number, what: string): never {
  throw new Error(EDITOR.fileUnreadable(row, what));
}

/** A header number; the format allows a decimal comma. */
function headerNumber(value: string): number {
  const trimmed = value.trim().replace(',', '.');
  return /^-?\d+(\.\d+)?$/.test(trimmed) ? Number(trimmed) : Number.NaN;
}

function parse(text: string) {
  const rows = text.replace(/^\uFEFF/, '').split(/\r?\n/);
  let bpm = Number.NaN;
  let gap = 0;
  let relative = false;
  let offset = 0;
  const tracks: Track[] = [];
  let track: Track | undefined;
  let current: Note[] = [];
  const closeLine = () => {
    if (current.length === 0) return;
    if (!track) {
      track = { part: 'P1', lines: [] };
      tracks.push(track);
    }
    track.lines.push(current);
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
      if (key === 'BPM') {
        bpm = headerNumber(tag[2]!);
        if (!(bpm > 0)) fail(row, EDITOR.badHeader + '#BPM.');
      } else if (key === 'GAP') {
        gap = headerNumber(tag[2]!);
        if (!Number.isFinite(gap)) fail(row, EDITOR.badHeader + '#GAP.');
      } else if (key === 'RELATIVE') {
        relative = tag[2]!.trim().toLowerCase() === 'yes';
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
      offset = 0;
      continue;
    }
    const note = NOTE.exec(raw.replace(/^[ \t]+/, '').replace(/\r$/, ''));
    if (note) {
      const length = Number(note[3]);
      if (length < 0) fail(row, EDITOR.badNote);
      current.push({ beat: Number(note[2]) + offset, length, text: note[5] ?? '', row });
      continue;
    }
    const lineBreak = BREAK.exec(trimmed);
    if (lineBreak) {
      closeLine();
      if (relative) offset += Number(lineBreak[2] ?? lineBreak[1]);
      continue;
    }
    fail(row, trimmed.startsWith('-') ? EDITOR.badBreak : /^[:*FRG]/.test(trimmed) ? EDITOR.badNote : EDITOR.unknownEntry);
  }
  closeLine();
  if (!(bpm > 0)) throw new Error(EDITOR.fileNoBpm);
  if (tracks.every((t) => t.lines.length === 0)) throw new Error(EDITOR.fileNoNotes);
  return { bpm, gap, tracks };
}

/** Syllables joined into words: a word begins where a syllable starts or the last one ended with a blank. */
function wordsOf(notes: Note[], ms: (beat: number, row: number) => number): ChartWord[] {
  const words: ChartWord[] = [];
  let previous = '';
  for (const note of [...notes].sort((a, b) => a.beat - b.beat)) {
    const startMs = ms(note.beat, note.row);
    const endMs = Math.max(startMs + 1, ms(note.beat + note.length, note.row));
    const syllable = note.text.trim().replace(/^~/, '');
    const last = words.at(-1);
    const continues = last && !/^\s/.test(note.text) && !/\s$/.test(previous);
    previous = note.text;
    if (continues) {
      last.text += syllable;
      last.endMs = Math.max(last.endMs, endMs);
    } else if (syllable !== '') {
      words.push({ text: syllable, startMs, endMs });
    }
  }
  return words;
}

/**
 * The chart with its lines and words replaced by those of a karaoke text file (parts used by
 * the file are added), after the chart check. Throws a German text naming the file's line
 * for anything it cannot read.
 */
export function importKaraokeText(chart: Chart, text: string): Chart {
  const { bpm, gap, tracks } = parse(text);
  const ms = (beat: number, row: number) => {
    const value = roundHalfUp(gap + (beat * 15000) / bpm);
    if (value < 0) fail(row, EDITOR.badNote);
    return value;
  };
  const lines: ChartLine[] = [];
  const shared = new Map<string, ChartLine>();
  for (const track of tracks) {
    for (const notes of track.lines) {
      const words = wordsOf(notes, ms);
      if (words.length === 0) continue;
      const lineText = words.map((w) => w.text).join(' ');
      const startMs = words[0]!.startMs;
      const endMs = Math.max(...words.map((w) => w.endMs));
      // A line sung alike by several voices appears once in each voice's section.
      const key = JSON.stringify([startMs, endMs, words]);
      const same = shared.get(key);
      if (same) {
        if (!same.singers.includes(track.part)) same.singers.push(track.part);
        same.type = typeForSingers(same.singers);
        continue;
      }
      const line: ChartLine = { id: newLineId(), startMs, endMs, text: lineText, words, singers: [track.part], type: 'solo' };
      shared.set(key, line);
      lines.push(line);
    }
  }
  lines.sort((a, b) => a.startMs - b.startMs);
  const used = new Set<PartName>([...chart.parts, ...lines.flatMap((l) => l.singers)]);
  const parts = [...used].sort();
  for (const line of lines) line.singers.sort();
  return validateChart({ ...chart, parts, lines });
}

/** The note pitch (0 = middle C) of the reference contour's median over a span; 0 when unvoiced. */
function pitchOver(chart: Chart, startMs: number, endMs: number): number {
  const { hopMs, f0Hz } = chart.referencePitch;
  const voiced: number[] = [];
  for (let i = Math.floor(startMs / hopMs); i < Math.ceil(endMs / hopMs) && i < f0Hz.length; i++) {
    if (f0Hz[i]! > 0) voiced.push(f0Hz[i]!);
  }
  if (voiced.length === 0) return 0;
  voiced.sort((a, b) => a - b);
  const median = voiced[voiced.length >> 1]!;
  const note = Math.round(69 + 12 * Math.log2(median / 440)) - 60;
  return Math.min(67, Math.max(-60, note));
}

/** The words written for a line: its own, or its text spread over it when it has none. */
function exportWords(line: ChartLine): ChartWord[] {
  if (line.words.length > 0) return line.words;
  const n = splitWords(line.text).length;
  if (n === 0 || n > line.endMs - line.startMs) return [];
  const span = line.endMs - line.startMs;
  return splitWords(line.text).map((text, i) => ({
    text,
    startMs: line.startMs + Math.floor((i * span) / n),
    endMs: line.startMs + Math.floor(((i + 1) * span) / n),
  }));
}

function headerValue(value: string): string {
  return value.replace(/[\r\n]+/g, ' ');
}

/** The chart as a karaoke text file; several voices get one section each. */
export function exportKaraokeText(chart: Chart): string {
  const out = [
    `#TITLE:${headerValue(chart.song.title)}`,
    `#ARTIST:${headerValue(chart.song.artist)}`,
    `#BPM:${EXPORT_BPM}`,
    '#GAP:0',
  ];
  const used = chart.parts.filter((part) => chart.lines.some((line) => line.singers.includes(part)));
  const sections = used.length > 1 ? used : [null];
  for (const part of sections) {
    if (part) out.push(part);
    const lines = chart.lines.filter((line) => part === null || line.singers.includes(part));
    let previous: ChartLine | null = null;
    for (const line of lines) {
      const words = exportWords(line);
      if (words.length === 0) continue;
      if (previous) out.push(`- ${Math.min(previous.endMs, line.startMs)}`);
      words.forEach((word, i) => {
        const pitch = pitchOver(chart, word.startMs, word.endMs);
        out.push(`: ${word.startMs} ${word.endMs - word.startMs} ${pitch} ${i > 0 ? ' ' : ''}${word.text}`);
      });
      previous = line;
    }
  }
  out.push('E');
  return out.join('\n') + '\n';
}

/** A download name for the exported file: the title with only safe characters. */
export function karaokeFileName(chart: Chart): string {
  const base = [chart.song.artist, chart.song.title]
    .map((s) => s.normalize('NFKC').replace(/[^\p{L}\p{N} ._-]+/gu, '').replace(/^[. ]+/, '').trim())
    .filter((s) => s !== '')
    .join(' - ');
  return (base || 'Chart').slice(0, 120) + '.txt';
}
