// The table of chart cases that both chart checks run: the page's (ui/shared/chart) and the
// database's (private.check_chart). Each case is the base chart of chart_cases.json changed as
// the case says, with the verdict both checks must reach.
//   set: {"a.b.0.c": value} sets a value at a dotted path; unset: [path, …] removes keys;
//   lines: replaces the lines; fill: {lines, wordsPerLine} makes that many short lines in an
//   hour-long song, {f0Hz: n} that many pitch values; {"$repeat": [text, n]} is text n times.
//   verdict: {valid: true}, {rule: "shape", at: path}, {rule: "size"}, or one of the line
//   rules {rule: "duplicateId" | "timing" | "unknownPart" | "wordTiming", line: id}.
import { readFileSync } from 'node:fs';

const table = JSON.parse(readFileSync(new URL('./chart_cases.json', import.meta.url), 'utf8'));

const LINE_RULES = {
  duplicateId: 'Doppelte Zeilen-ID: ',
  timing: 'Ungültiges Timing: ',
  unknownPart: 'Unbekannter Part: ',
  wordTiming: 'Ungültiges Wort-Timing: ',
};
const SHAPE = 'Ungültiges Chart: ';
const SIZE = 'Chart überschreitet das Größenlimit.';

function expand(value) {
  if (Array.isArray(value)) return value.map(expand);
  if (value === null || typeof value !== 'object') return value;
  if ('$repeat' in value) return value.$repeat[0].repeat(value.$repeat[1]);
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v)]));
}

function walk(chart, path) {
  const keys = path.split('.');
  let target = chart;
  for (const key of keys.slice(0, -1)) target = target[key];
  return [target, keys.at(-1)];
}

function fill(chart, { lines, wordsPerLine, f0Hz }) {
  if (lines !== undefined) {
    chart.song.durationMs = 3_600_000;
    chart.lines = Array.from({ length: lines }, (_, i) => {
      const startMs = i * 100;
      const endMs = startMs + 50;
      return {
        id: `l${i}`, startMs, endMs, text: `Zeile ${i}`, singers: ['P1'], type: 'solo',
        words: Array.from({ length: wordsPerLine }, () => ({ text: 'la', startMs, endMs })),
      };
    });
  }
  if (f0Hz !== undefined) chart.referencePitch.f0Hz = new Array(f0Hz).fill(20000);
}

/** Every case: its name, the chart and the verdict. */
export function chartCases() {
  return table.cases.map((entry) => {
    const chart = structuredClone(table.base);
    if (entry.lines) chart.lines = expand(entry.lines);
    for (const [path, value] of Object.entries(entry.set ?? {})) {
      const [target, key] = walk(chart, path);
      target[key] = expand(value);
    }
    for (const path of entry.unset ?? []) {
      const [target, key] = walk(chart, path);
      delete target[key];
    }
    if (entry.fill) fill(chart, entry.fill);
    return { name: entry.name, chart, verdict: entry.verdict };
  });
}

/**
 * The verdict a check's outcome stands for: `null` when it took the chart, else the German text
 * it refused it with read back into a verdict (a shape error names the paths it found at fault,
 * the page's check all of them, the database's the first).
 */
export function verdictOf(message) {
  if (message === null) return { valid: true };
  if (message === SIZE) return { rule: 'size' };
  for (const [rule, prefix] of Object.entries(LINE_RULES)) {
    if (message.startsWith(prefix)) return { rule, line: message.slice(prefix.length) };
  }
  if (message.startsWith(SHAPE)) {
    // Problems are listed with ', ' and each begins with its path; a problem's words may hold ', ' too.
    const paths = message.slice(SHAPE.length).split(/, (?=data\b)/).map((problem) => problem.split(' ')[0]);
    return { rule: 'shape', paths };
  }
  return { rule: 'unknown', message };
}

/** Whether a check's outcome (see verdictOf) is the case's verdict: a shape error only at or below `at`. */
export function agrees(verdict, outcome) {
  if (verdict.rule !== 'shape') return JSON.stringify(verdict) === JSON.stringify(outcome);
  return outcome.rule === 'shape' && outcome.paths.every((path) => path === verdict.at || path.startsWith(verdict.at + '/'));
}
