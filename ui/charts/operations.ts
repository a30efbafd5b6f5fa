// The chart editor's operations: plain functions of a chart that return a new value or throw
// one of the editor's texts. Those returning a whole chart end with the chart check, so an
// edit that would break the chart never reaches the screen.
import { validateChart, validateChartEdit, type Chart, type ChartLine, type ChartWord, type PartName } from '../shared/chart/chart';
import { EDITOR } from './texts';

/** Nearest integer, halves going up (also for negative values, unlike Math.round's mirror). */
export function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

/** "l_" + a fresh random version-4 UUID without hyphens (32 hexadecimal characters). */
export function newLineId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  return 'l_' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Words of a text, split at runs of (Unicode) white space. */
export function splitWords(text: string): string[] {
  const trimmed = text.trim();
  return trimmed === '' ? [] : trimmed.split(/\s+/u);
}

export function distributeWords(text: string, start: number, end: number): ChartWord[] {
  const words = splitWords(text);
  const n = words.length;
  if (end - start < n) throw new Error(EDITOR.lineTooShort);
  const span = end - start;
  return words.map((word, i) => ({
    text: word,
    startMs: start + Math.floor((i * span) / n),
    endMs: start + Math.floor(((i + 1) * span) / n),
  }));
}

export function typeForSingers(singers: readonly PartName[]): ChartLine['type'] {
  if (singers.length <= 1) return 'solo';
  return singers.length === 2 ? 'duet' : 'group';
}

/** Stable sort by start (Array.prototype.sort is stable). */
function byStart(lines: ChartLine[]): ChartLine[] {
  return lines.sort((a, b) => a.startMs - b.startMs);
}

function indexOfLine(chart: Chart, id: string): number {
  const index = chart.lines.findIndex((line) => line.id === id);
  if (index < 0) throw new Error(EDITOR.lineMissing);
  return index;
}

export function replaceLine(chart: Chart, id: string, line: ChartLine): Chart {
  const index = indexOfLine(chart, id);
  const lines = chart.lines.slice();
  lines[index] = line;
  return validateChartEdit(chart, { ...chart, lines: byStart(lines) });
}

export function retimeLine(line: ChartLine, start: number, end: number): ChartLine {
  if (end - start < Math.max(1, line.words.length)) throw new Error(EDITOR.startBeforeEnd);
  const f = (end - start) / (line.endMs - line.startMs);
  const words = line.words.map((word) => {
    const s = Math.min(end - 1, start + roundHalfUp((word.startMs - line.startMs) * f));
    const e = Math.max(s + 1, Math.min(end, start + roundHalfUp((word.endMs - line.startMs) * f)));
    return { text: word.text, startMs: s, endMs: e };
  });
  return { ...line, startMs: start, endMs: end, words };
}

/** The line's text and its words re-spread evenly over the line. */
export function retextLine(line: ChartLine, text: string): ChartLine {
  return { ...line, text, words: distributeWords(text, line.startMs, line.endMs) };
}

/** The words to cut at: the line's own when they spell its text in order, else an even spread. */
function wordsForSplit(line: ChartLine): ChartWord[] {
  const spelled = line.words.map((w) => w.text).join(' ');
  const normalised = line.text.trim().replace(/\s+/gu, ' ');
  const ordered = line.words.every((w, i) => i === 0 || w.startMs >= line.words[i - 1]!.endMs);
  return spelled === normalised && ordered ? line.words : distributeWords(line.text, line.startMs, line.endMs);
}

export function splitLine(chart: Chart, id: string): Chart {
  const index = indexOfLine(chart, id);
  const line = chart.lines[index]!;
  const words = wordsForSplit(line);
  if (words.length < 2) throw new Error(EDITOR.splitNeedsTwoWords);
  const k = Math.floor(words.length / 2);
  const first = words.slice(0, k);
  const second = words.slice(k);
  const cut = roundHalfUp((first.at(-1)!.endMs + second[0]!.startMs) / 2);
  const join = (ws: ChartWord[]) => ws.map((w) => w.text).join(' ');
  const lines = chart.lines.slice();
  lines.splice(
    index,
    1,
    { ...line, text: join(first), endMs: cut, words: first },
    { ...line, id: newLineId(), text: join(second), startMs: cut, words: second },
  );
  return validateChartEdit(chart, { ...chart, lines });
}

export function mergeWithNext(chart: Chart, id: string): Chart {
  const index = chart.lines.findIndex((line) => line.id === id);
  const line = chart.lines[index];
  const next = chart.lines[index + 1];
  if (index < 0 || !line || !next) throw new Error(EDITOR.noNextLine);
  if (line.endMs > next.startMs) throw new Error(EDITOR.overlappingMerge);
  const singers = [...line.singers, ...next.singers.filter((s) => !line.singers.includes(s))];
  const merged: ChartLine = {
    id: line.id,
    startMs: line.startMs,
    endMs: next.endMs,
    text: line.text + ' ' + next.text,
    words: [...line.words, ...next.words],
    singers,
    type: typeForSingers(singers),
  };
  const lines = chart.lines.slice();
  lines.splice(index, 2, merged);
  return validateChartEdit(chart, { ...chart, lines });
}

/** A line's text as compared for repeats: compatibility form, lower case, only letters and numbers. */
export function comparisonKey(text: string): string {
  return text
    .normalize('NFKC')
    .toLocaleLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

export function autoDistribute(chart: Chart, n: number): Chart {
  if (!Number.isInteger(n) || n < 2 || n > 8) throw new Error(EDITOR.partCount);
  const parts = Array.from({ length: n }, (_, i) => `P${i + 1}` as PartName);
  const keys = chart.lines.map((line) => comparisonKey(line.text));
  const counts = new Map<string, number>();
  for (const key of keys) counts.set(key, (counts.get(key) ?? 0) + 1);
  let counter = 0;
  const lines = chart.lines.map((line, i) => {
    const key = keys[i]!;
    const singers = key !== '' && counts.get(key)! > 1 ? parts.slice() : [parts[counter++ % n]!];
    return { ...line, singers, type: typeForSingers(singers) };
  });
  return validateChart({ ...chart, parts, lines });
}

/** A new line "Neue Zeile" after the last one (three seconds at most); returns the chart and its id. */
export function addLine(chart: Chart): { chart: Chart; id: string } {
  const duration = chart.song.durationMs;
  const start = Math.min(duration - 1000, chart.lines.at(-1)?.endMs ?? 0);
  if (start < 0) throw new Error(EDITOR.songTooShort);
  const end = Math.min(start + 3000, duration);
  const id = newLineId();
  const line: ChartLine = {
    id,
    startMs: start,
    endMs: end,
    text: EDITOR.newLineText,
    words: distributeWords(EDITOR.newLineText, start, end),
    singers: [chart.parts[0]!],
    type: 'solo',
  };
  return { chart: validateChartEdit(chart, { ...chart, lines: byStart([...chart.lines, line]) }), id };
}

export function removeLine(chart: Chart, id: string): Chart {
  indexOfLine(chart, id);
  return { ...chart, lines: chart.lines.filter((line) => line.id !== id) };
}

/** A part added to or removed from a line's singers; the only singer stays. */
export function toggleSinger(line: ChartLine, part: PartName): ChartLine {
  const has = line.singers.includes(part);
  if (has && line.singers.length === 1) return line;
  const singers = has ? line.singers.filter((s) => s !== part) : [...line.singers, part];
  return { ...line, singers, type: typeForSingers(singers) };
}

/** One word's start or end replaced. */
export function setWordTime(line: ChartLine, index: number, bound: 'startMs' | 'endMs', ms: number): ChartLine {
  if (!line.words[index]) throw new Error(EDITOR.lineMissing);
  const words = line.words.map((word, i) => (i === index ? { ...word, [bound]: ms } : word));
  return { ...line, words };
}

export type SongField = 'title' | 'artist' | 'key' | 'bpm';

export function setSongField<F extends SongField>(chart: Chart, field: F, value: Chart['song'][F]): Chart {
  return { ...chart, song: { ...chart.song, [field]: value } };
}
