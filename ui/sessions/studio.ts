// The recording studio's rules as plain functions: which lines are mine, what each run asks
// the engine for, where the click offset is saved, which lines count as chosen.
import type { Chart, ChartLine, PartName } from '../shared/chart/chart';
import type { Rows } from '../service/contract';
import { MAX_REFERENCE_VALUES, samplesToMs, type Devices, type Line, type Ms, type ReferencePitch, type Request, type Status, type Take } from './engine';
import { STUDIO } from './texts';
import { seconds } from '../shared/format';
import { LIMITS } from '../shared/limits';

export type TakeRow = Pick<Rows['takes'], 'id' | 'line_id' | 'storage_path' | 'selected' | 'upload_complete' | 'attempt'>;
export type StudioMode = 'record' | 'preview' | 'meter' | 'calibrate';

/** Pre-roll before the first line of a recording. */
export const PRE_ROLL_MS = 4_000;
/** A take is cut 300 ms past its line's end, so the recording runs that much longer. */
export const TAIL_MS = 300;
/** The latest a recording may begin its pre-roll from, in song time. */
export const LATEST_START_MS = 360_000;
export const METER_MS = 10_000;

/** The lines of the chart that my part sings, in chart order. */
export function myLines(chart: Chart, part: PartName | null): ChartLine[] {
  if (!part) return [];
  return chart.lines.filter((line) => line.singers.includes(part));
}

/** The selected line; an id that is not (or no longer) among mine falls back to the first. */
export function selectedLine(lines: ChartLine[], id: string): ChartLine | undefined {
  return lines.find((line) => line.id === id) ?? lines[0];
}

/**
 * The stretch of song a recording of `lines` plays: four seconds before the first line (a
 * start past 360 s counts as 360 s), to 300 ms past the last end plus a positive offset, so
 * the late microphone still covers the cut. Without lines the start lies after the end and
 * the engine refuses the range.
 */
export function recordWindow(lines: readonly Line[], latencyMs: Ms): { startMs: Ms; endMs: Ms } {
  const first = Math.min(...lines.map((l) => l.startMs), LATEST_START_MS);
  const last = Math.max(...lines.map((l) => l.endMs), 0);
  return { startMs: first - PRE_ROLL_MS, endMs: last + TAIL_MS + Math.max(latencyMs, 0) };
}

/** The device a run uses: the chosen one, else the system's default, else none. */
export function runDevice(chosen: string, fallback: string | null | undefined): string | null {
  return chosen !== '' ? chosen : fallback ?? null;
}

/** Where the click offset of a device pair is saved. */
export function latencyKey(input: string, output: string, devices: Devices | null): string {
  const name = (chosen: string, fallback: string | null | undefined) => (chosen !== '' ? chosen : fallback || 'default');
  return `lyrafold.latency.${name(input, devices?.defaultInput)}.${name(output, devices?.defaultOutput)}`;
}

/** Whether an offset can be used and saved: a finite number of at most 2000 ms either way. */
export function usableLatency(value: number): boolean {
  return Number.isFinite(value) && Math.abs(value) <= LIMITS.take.maxLatencyMs;
}

/** A saved offset, or null when nothing usable is saved (missing, not a number, out of range). */
export function savedLatency(text: string | null): Ms | null {
  if (text === null || text.trim() === '') return null;
  const value = Number(text);
  return usableLatency(value) ? value : null;
}

export interface RunSetup {
  userId: string;
  sessionId: string;
  devices: Devices | null;
  input: string;
  output: string;
  guideGain: number;
  latencyMs: Ms;
  instrumentalId: string;
  guideId: string;
  /** The chart's melody, sent along with record runs. */
  melody?: Chart['referencePitch'];
}

/**
 * The part of the chart's melody a record run of `startMs`–`endMs` sings against: the values
 * whose positions lie inside the window (ends included), or none when the window holds no
 * voiced value. A window longer than the engine takes is thinned to every n-th value, the hop
 * growing to match, so the melody still spans the whole run.
 */
export function melodySlice(melody: Chart['referencePitch'], startMs: Ms, endMs: Ms): ReferencePitch | undefined {
  const { hopMs, f0Hz } = melody;
  if (!(hopMs > 0)) return undefined;
  const first = Math.max(0, Math.ceil(startMs / hopMs));
  const last = Math.min(f0Hz.length - 1, Math.floor(endMs / hopMs));
  if (last < first) return undefined;
  const step = Math.ceil((last - first + 1) / MAX_REFERENCE_VALUES);
  const values: number[] = [];
  let voiced = false;
  for (let i = first; i <= last; i += step) {
    const hz = f0Hz[i]!;
    values.push(hz);
    voiced ||= hz > 0;
  }
  return voiced ? { hopMs: hopMs * step, fromMs: first * hopMs, f0Hz: values } : undefined;
}

const asLine = (line: ChartLine): Line => ({ id: line.id, startMs: line.startMs, endMs: line.endMs });

/**
 * The request for one studio run. `lines` are the run's lines for "record" (all mine or the
 * selected one); the other modes carry the selected line alone. Studio runs are never
 * scheduled, so the request has no delay.
 */
export function studioRequest(
  mode: StudioMode,
  setup: RunSetup,
  lines: readonly ChartLine[],
  selected: ChartLine | undefined,
  take?: Take,
): Request {
  const common = {
    guideGain: setup.guideGain,
    input: runDevice(setup.input, setup.devices?.defaultInput),
    output: runDevice(setup.output, setup.devices?.defaultOutput),
    latencyMs: setup.latencyMs,
    userId: setup.userId,
    sessionId: setup.sessionId,
  };
  const selectedLines = selected ? [asLine(selected)] : [];
  switch (mode) {
    case 'record': {
      const runLines = lines.map(asLine);
      const window = recordWindow(runLines, setup.latencyMs);
      const referencePitch = setup.melody && melodySlice(setup.melody, window.startMs, window.endMs);
      return {
        mode, source: setup.instrumentalId || null, guide: setup.guideId || null, ...common,
        ...window, lines: runLines, ...(referencePitch && { referencePitch }),
      };
    }
    case 'preview': {
      if (!take) throw new Error('preview needs a take');
      return {
        mode, source: take.id, guide: null, ...common,
        startMs: samplesToMs(take.songStartSample),
        endMs: samplesToMs(take.songStartSample + take.durationSamples),
        lines: selectedLines,
      };
    }
    case 'meter':
    case 'calibrate':
      return { mode, source: null, guide: null, ...common, startMs: 0, endMs: METER_MS, lines: selectedLines };
  }
}

/** The line ids with a selected and fully uploaded take of mine on the service. */
export function chosenLineIds(rows: readonly TakeRow[]): Set<string> {
  return new Set(rows.filter((r) => r.selected && r.upload_complete).map((r) => r.line_id));
}

/** How many of my lines count as chosen (rows of takes from other computers count too). */
export function chosenCount(lines: readonly ChartLine[], rows: readonly TakeRow[]): number {
  const chosen = chosenLineIds(rows);
  return lines.filter((line) => chosen.has(line.id)).length;
}

/** Submitting needs lines, every one chosen, and a voice not yet submitted. */
export function canSubmit(lines: readonly ChartLine[], rows: readonly TakeRow[], finished: boolean): boolean {
  return !finished && lines.length > 0 && chosenCount(lines, rows) === lines.length;
}

/** A local take's line in the take list. */
export function takeSummary(take: Take, row: TakeRow | undefined): string {
  const state = row?.selected ? STUDIO.takeSelected : row?.upload_complete ? STUDIO.takeUploaded : STUDIO.takeLocal;
  return `${seconds(samplesToMs(take.durationSamples))} · ${state}`;
}

/**
 * A take's scores as shown beside it: how well it hit the melody (a share from 0 to 1, as a
 * whole percent) and how early or late it was (whole ms; under half a millisecond is on time).
 * A score the engine did not give (null, absent, not a number) shows nothing.
 */
export function takeScores(take: Pick<Take, 'pitchAccuracy' | 'timingMs'>): string[] {
  const scores: string[] = [];
  const { pitchAccuracy: accuracy, timingMs: timing } = take;
  if (typeof accuracy === 'number' && Number.isFinite(accuracy)) scores.push(STUDIO.accuracy(Math.min(1, Math.max(0, accuracy))));
  if (typeof timing === 'number' && Number.isFinite(timing)) {
    scores.push(Math.abs(timing) < 0.5 ? STUDIO.onTime : timing < 0 ? STUDIO.early(-timing) : STUDIO.late(timing));
  }
  return scores;
}

export interface StudioStage {
  line: ChartLine | undefined;
  /** 1 to 4 seconds to the line, "Du bist dran!" once it is reached, else "♫". */
  countdown: string;
}

/** The line on the stage and its countdown for the latest engine report. */
export function studioStage(status: Status, lines: readonly ChartLine[], selected: ChartLine | undefined): StudioStage {
  if (!status.running) return { line: selected, countdown: STUDIO.noCount };
  const line = lines.find((l) => l.endMs >= status.positionMs);
  if (!line) return { line, countdown: STUDIO.noCount };
  const seconds = Math.ceil((line.startMs - status.positionMs) / 1000);
  return { line, countdown: seconds <= 0 ? STUDIO.yourTurn : seconds <= 4 ? String(seconds) : STUDIO.noCount };
}

/** Who sings the line with me. */
export function singersNote(line: ChartLine, part: PartName | null): string {
  if (line.singers.length <= 1) return STUDIO.solo;
  return STUDIO.together + line.singers.filter((s) => s !== part).join(' + ');
}

/**
 * The WAV bytes of local takes, read once for their outlines and held for their upload. A
 * take's bytes go as soon as the service has them (its upload completed, now or on an earlier
 * visit), so the takes of a session do not pile up in the page's memory.
 */
export class HeldTakeBytes {
  private readonly held = new Map<string, ArrayBuffer>();
  private readonly stored = new Set<string>();

  /** Holds a take's bytes unless the service has them already. */
  hold(id: string, bytes: ArrayBuffer): void {
    if (!this.stored.has(id)) this.held.set(id, bytes);
  }

  /** The held bytes, else what `read` gives (not held: the caller uploads them at once). */
  get(id: string, read: () => Promise<ArrayBuffer>): Promise<ArrayBuffer> {
    const bytes = this.held.get(id);
    return bytes ? Promise.resolve(bytes) : read();
  }

  /** The service has these takes: their bytes go and are not held again. */
  uploaded(ids: Iterable<string>): void {
    for (const id of ids) {
      this.stored.add(id);
      this.held.delete(id);
    }
  }

  drop(id: string): void {
    this.held.delete(id);
  }
}
