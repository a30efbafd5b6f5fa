// The chart document and the chart check that every chart passes before the page uses it.
import validateSchema from 'virtual:chart-validator';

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
  const checked = chart as T & Chart;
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
