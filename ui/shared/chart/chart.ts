// The chart document and the chart check that every chart passes before the page uses it.
import validateSchema, { MAX_LINES, validateLine } from 'virtual:chart-validator';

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
