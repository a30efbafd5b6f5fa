// The studio's pitch lane as plain functions: which sung frames are kept, how a frame is folded
// onto the melody's octave and judged, and where melody, frames and words land on the lane.
import type { ChartLine } from '../shared/chart/chart';
import type { Ms, PitchFrame } from './engine';
import { followWords } from './lyrics';

/** The chart's melody: one value per hop from the song's start, 0 where it rests. */
export interface Melody {
  hopMs: Ms;
  f0Hz: readonly number[];
}

/** How much sung past the lane shows and keeps. */
export const LANE_PAST_MS = 4_000;
/** How much of the melody ahead the lane shows, so the singer sees what comes. */
export const LANE_AHEAD_MS = 2_000;
/** A frame this close to the melody counts as in tune. */
export const IN_TUNE_CENTS = 50;
/** The smallest pitch span the lane shows, in semitones, so a flat melody is not blown up. */
const MIN_SPAN = 12;
/** Room above and below the melody, in semitones. */
const MARGIN = 2;
/** The span shown when neither melody nor voice is in view: A2 to A4. */
const DEFAULT_RANGE: PitchRange = { low: 45, high: 69 };

/**
 * The frames after a report: the kept ones and the report's new ones (absent from older
 * engines), without those older than `LANE_PAST_MS` before the newest moment known, be it the
 * run's position or the latest frame. Gives back `kept` itself when nothing changed.
 */
export function keepRecentFrames(kept: readonly PitchFrame[], incoming: readonly PitchFrame[] | undefined, positionMs: Ms): readonly PitchFrame[] {
  const fresh = (incoming ?? []).filter((f) => Number.isFinite(f.ms)).map(clean);
  const newest = Math.max(positionMs, fresh.at(-1)?.ms ?? -Infinity, kept.at(-1)?.ms ?? -Infinity);
  const oldest = newest - LANE_PAST_MS;
  if (fresh.length === 0 && (kept.length === 0 || kept[0]!.ms >= oldest)) return kept;
  return [...kept, ...fresh].filter((f) => f.ms >= oldest);
}

const clean = (f: PitchFrame): PitchFrame => ({ ms: f.ms, hz: f.hz !== null && Number.isFinite(f.hz) && f.hz > 0 ? f.hz : null });

/** The distance from `refHz` to `hz` in cents; positive when sharp. */
export function cents(hz: number, refHz: number): number {
  return 1200 * Math.log2(hz / refHz);
}

/**
 * `hz` moved by whole octaves to lie within half an octave of `refHz`, so a voice singing the
 * melody an octave lower or higher counts, and shows, as in tune.
 */
export function foldOctave(hz: number, refHz: number): number {
  return hz * 2 ** Math.round(Math.log2(refHz / hz));
}

/** The melody's value at a song position (the nearest hop), or null where it rests or ends. */
export function melodyAt(melody: Melody, ms: Ms): number | null {
  const value = melody.f0Hz[Math.round(ms / melody.hopMs)];
  return value !== undefined && value > 0 ? value : null;
}

/** in: within 50 cents of the melody; off: further away; free: the melody rests there. */
export type Tone = 'in' | 'off' | 'free';

export interface JudgedFrame {
  ms: Ms;
  hz: number;
  tone: Tone;
}

/** A voiced frame folded onto the melody's octave and judged; null for an unvoiced frame. */
export function judgeFrame(frame: PitchFrame, melody: Melody): JudgedFrame | null {
  if (frame.hz === null) return null;
  const ref = melodyAt(melody, frame.ms);
  if (ref === null) return { ms: frame.ms, hz: frame.hz, tone: 'free' };
  const hz = foldOctave(frame.hz, ref);
  return { ms: frame.ms, hz, tone: Math.abs(cents(hz, ref)) <= IN_TUNE_CENTS ? 'in' : 'off' };
}

/** A pitch on the semitone scale (69 = A4 = 440 Hz), on which the lane is linear. */
export const semitone = (hz: number): number => 69 + 12 * Math.log2(hz / 440);

export interface LaneWindow {
  fromMs: Ms;
  toMs: Ms;
}

/** The stretch of song in view at `positionMs`: the past four seconds and the next two. */
export function laneWindow(positionMs: Ms): LaneWindow {
  return { fromMs: positionMs - LANE_PAST_MS, toMs: positionMs + LANE_AHEAD_MS };
}

/** The pitches shown, low to high, in semitones. */
export interface PitchRange {
  low: number;
  high: number;
}

/**
 * The pitch span in view: the melody's voiced values in the window with some room around
 * them, widened to at least an octave about their middle; the sung pitches when the melody
 * rests throughout; A2 to A4 when there is neither.
 */
export function laneRange(melody: Melody, window: LaneWindow, sungHz: readonly number[]): PitchRange {
  const pitches = melodyInView(melody, window).flatMap((v) => (v.hz > 0 ? [semitone(v.hz)] : []));
  if (pitches.length === 0) pitches.push(...sungHz.map(semitone));
  if (pitches.length === 0) return DEFAULT_RANGE;
  let low = Math.min(...pitches) - MARGIN;
  let high = Math.max(...pitches) + MARGIN;
  if (high - low < MIN_SPAN) {
    const middle = (low + high) / 2;
    low = middle - MIN_SPAN / 2;
    high = middle + MIN_SPAN / 2;
  }
  return { low, high };
}

/** The melody's values in the window with their positions, rests (0) included. */
function melodyInView(melody: Melody, window: LaneWindow): { ms: Ms; hz: number }[] {
  const values: { ms: Ms; hz: number }[] = [];
  const last = Math.min(melody.f0Hz.length - 1, Math.floor(window.toMs / melody.hopMs));
  for (let i = Math.max(0, Math.ceil(window.fromMs / melody.hopMs)); i <= last; i++) {
    values.push({ ms: i * melody.hopMs, hz: melody.f0Hz[i]! });
  }
  return values;
}

export interface LaneSize {
  width: number;
  height: number;
}

export interface LaneDrawing {
  /** The melody as an SVG path, one stroke per voiced stretch. */
  melodyPath: string;
  dots: { x: number; y: number; tone: Tone }[];
  words: { x: number; text: string; active: boolean }[];
  /** Where "now" is. */
  nowX: number;
}

/**
 * Everything the lane draws at `positionMs`, in the lane's coordinates: time runs left to
 * right, pitch bottom to top. A frame without melody under it is folded into the octave
 * nearest the middle of the view, so it still shows.
 */
export function laneDrawing(
  melody: Melody,
  frames: readonly PitchFrame[],
  line: ChartLine | undefined,
  positionMs: Ms,
  size: LaneSize,
): LaneDrawing {
  const window = laneWindow(positionMs);
  const judged = frames.flatMap((f) => judgeFrame(f, melody) ?? []);
  const range = laneRange(melody, window, judged.map((f) => f.hz));
  const x = (ms: Ms) => ((ms - window.fromMs) / (window.toMs - window.fromMs)) * size.width;
  const y = (hz: number) => size.height - ((semitone(hz) - range.low) / (range.high - range.low)) * size.height;
  const middleHz = 440 * 2 ** (((range.low + range.high) / 2 - 69) / 12);

  let melodyPath = '';
  let drawing = false;
  for (const { ms, hz } of melodyInView(melody, window)) {
    if (hz > 0) melodyPath += `${drawing ? 'L' : 'M'}${round(x(ms))} ${round(y(hz))}`;
    drawing = hz > 0;
  }

  const dots = judged
    .filter((f) => f.ms >= window.fromMs && f.ms <= window.toMs)
    .map((f) => ({ x: round(x(f.ms)), y: round(y(f.tone === 'free' ? foldOctave(f.hz, middleHz) : f.hz)), tone: f.tone }));

  const words = line
    ? (followWords(line, positionMs)?.map((w, i) => ({ x: round(x(line.words[i]!.startMs)), text: w.text, active: w.active })) ?? [
        { x: round(x(line.startMs)), text: line.text, active: positionMs >= line.startMs && positionMs < line.endMs },
      ])
    : [];

  return { melodyPath, dots, words, nowX: round(x(positionMs)) };
}

const round = (value: number) => Math.round(value * 10) / 10;
