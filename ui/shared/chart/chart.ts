// The chart document and the chart check that every chart passes before the page uses it.
import validateSchema, { MAX_LINES, validateLine } from 'virtual:chart-validator';
import { LIMITS } from '../limits';
import { CHART_CHECK } from './texts';

export type PartName = `P${1 | 2 | 3 | 4 | 5 | 6 | 7 | 8}`;

export interface ChartWord {
  text: string;
  startMs: number;
  endMs: number;
}

export interface ChartLine {
  id: string;
  startMs: number;
  endMs: number;
  text: string;
  words: ChartWord[];
  singers: PartName[];
  type: 'solo' | 'duet' | 'group';
}

export interface Chart {
  schemaVersion: 1;
  song: {
    title: string;
    artist: string;
    durationMs: number;
    key: string;
    bpm: number;
    audioFingerprint: string | null;
  };
  parts: PartName[];
  lines: ChartLine[];
  referencePitch: { hopMs: number; f0Hz: number[] };
}

/**
 * Checks a chart against the schema and the ordering rules; returns the argument itself so
 * that callers can wrap every edit in the check. Throws an Error with the German text of
 * the first failing rule; lines after it are not examined.
 */
export function validateChart<T>(chart: T): T & Chart {
  if (!validateSchema(chart)) {
    const list = (validateSchema.errors ?? []).map((e) => `data${e.instancePath} ${e.message ?? ''}`.trimEnd());
    throw new Error('Ungültiges Chart: ' + list.join(', '));
  }
  return checkRules(chart as T & Chart);
}

/**
 * The check the service runs on a chart it stores: the size of the chart as the database
 * prints it, the caps on lines and on words in all, then `validateChart`, with the service's
 * texts. Charts stored under the earlier, larger line cap still open with `validateChart`.
 */
export function validateChartForSaving<T>(chart: T): T & Chart {
  if (printedBytes(chart) > LIMITS.chart.maxBytes) throw new Error(CHART_CHECK.tooLarge);
  const lines = typeof chart === 'object' && chart !== null ? (chart as { lines?: unknown }).lines : undefined;
  if (Array.isArray(lines)) {
    if (lines.length > LIMITS.chart.maxLines) {
      throw new Error(`Ungültiges Chart: data/lines muss eine Liste von höchstens ${LIMITS.chart.maxLines} Zeilen sein`);
    }
    const words = lines.reduce((sum: number, line: { words?: unknown }) => sum + (Array.isArray(line?.words) ? line.words.length : 0), 0);
    if (words > LIMITS.chart.maxWords) {
      throw new Error(`Ungültiges Chart: data/lines darf zusammen höchstens ${LIMITS.chart.maxWords} Wörter enthalten`);
    }
  }
  return validateChart(chart);
}

/** The UTF-8 size of a JSON value as the database prints it: a blank after every `:` and `,`. */
function printedBytes(value: unknown): number {
  if (Array.isArray(value)) {
    let bytes = 2 + Math.max(0, value.length - 1) * 2;
    for (const item of value) bytes += printedBytes(item);
    return bytes;
  }
  if (typeof value === 'object' && value !== null) {
    const entries = Object.entries(value);
    let bytes = 2 + Math.max(0, entries.length - 1) * 2;
    for (const [key, item] of entries) bytes += textBytes(JSON.stringify(key)) + 2 + printedBytes(item);
    return bytes;
  }
  if (typeof value === 'string') return textBytes(JSON.stringify(value));
  return String(value).length;
}

const encoder = new TextEncoder();
const textBytes = (text: string) => (/^[ -~]*$/.test(text) ? text.length : encoder.encode(text).length);

const CHART_KEYS = new Set(['schemaVersion', 'song', 'parts', 'lines', 'referencePitch']);

/**
 * The chart check of an edit of `previous`, a chart that passed it: same result, same texts
 * as `validateChart(next)`, but where the edit changed only lines (song, parts and pitch are
 * the very objects of `previous`), the schema looks at the line objects that are new and the
 * ordering rules at all lines. Charts are never changed in place, so an object that passed
 * stays valid. Anything else, and every failure, goes through the whole check, which also
 * words the error.
 */
export function validateChartEdit<T>(previous: Chart, next: T): T & Chart {
  const candidate = next as T & Chart;
  if (
    typeof next !== 'object' ||
    next === null ||
    Object.keys(next).length !== CHART_KEYS.size ||
    !Object.keys(next).every((key) => CHART_KEYS.has(key)) ||
    candidate.schemaVersion !== 1 ||
    candidate.song !== previous.song ||
    candidate.parts !== previous.parts ||
    candidate.referencePitch !== previous.referencePitch ||
    !Array.isArray(candidate.lines) ||
    candidate.lines.length > MAX_LINES
  ) {
    return validateChart(next);
  }
  const checked = new Set(previous.lines);
  for (const line of candidate.lines) {
    if (!checked.has(line) && !validateLine(line)) return validateChart(next);
  }
  return checkRules(candidate);
}

/** The rules the schema cannot state: unique ids, lines in order within the song, known parts, word order. */
function checkRules<C extends Chart>(checked: C): C {
  const parts = new Set<string>(checked.parts);
  const seen = new Set<string>();
  let previousStart = -1;
  for (const line of checked.lines) {
    if (seen.has(line.id)) throw new Error('Doppelte Zeilen-ID: ' + line.id);
    seen.add(line.id);
    if (line.startMs >= line.endMs || line.endMs > checked.song.durationMs || line.startMs < previousStart) {
      throw new Error('Ungültiges Timing: ' + line.id);
    }
    previousStart = line.startMs;
    if (line.singers.some((singer) => !parts.has(singer))) throw new Error('Unbekannter Part: ' + line.id);
    let floor = line.startMs;
    for (const word of line.words) {
      if (word.startMs < floor || word.startMs >= word.endMs || word.endMs > line.endMs) {
        throw new Error('Ungültiges Wort-Timing: ' + line.id);
      }
      floor = word.startMs;
    }
  }
  return checked;
}
