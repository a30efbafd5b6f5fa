// The records that cross the bridge to the audio engine, and the few unit conversions the
// studio and the reveal player share. Every sample count is at the engine rate of 48 kHz.
import { invoke } from '../app/native';

/** Milliseconds of song or wall time. */
export type Ms = number;
/** A sample count or position at 48 kHz. */
export type Samples = number;

export const ENGINE_RATE = 48_000;
export const samplesToMs = (samples: Samples): Ms => samples / 48;

export type RunMode = 'listen' | 'preview' | 'record' | 'meter' | 'calibrate';

export interface Line {
  id: string;
  startMs: Ms;
  endMs: Ms;
}

/**
 * The chart's melody over a record run: `f0Hz[i]` is the reference at song position
 * `fromMs + i * hopMs`, 0 where the melody rests. The engine tracks the singer against it.
 */
export interface ReferencePitch {
  hopMs: Ms;
  fromMs: Ms;
  f0Hz: number[];
}

/** The most melody values one request carries; the engine refuses more. */
export const MAX_REFERENCE_VALUES = 720_000;

/** One tracked frame of the singer's voice at a song position; `hz` is null when unvoiced. */
export interface PitchFrame {
  ms: Ms;
  hz: number | null;
}

/** What `audio_start` runs. Absent device or source is null; the engine picks the default. */
export interface Request {
  mode: RunMode;
  delayMs?: Ms;
  /** A scheduled start as a moment on the page's clock (epoch ms, fractional); wins over `delayMs`. */
  startAtMs?: Ms;
  scheduled?: boolean;
  source: string | null;
  guide: string | null;
  guideGain: number;
  input: string | null;
  output: string | null;
  startMs: Ms;
  endMs: Ms;
  latencyMs: Ms;
  userId: string;
  sessionId: string;
  lines: Line[];
  /** Record runs of a chart with a melody only. */
  referencePitch?: ReferencePitch;
}

/** A take in the local store. */
export interface Take {
  createdAtMs: number;
  id: string;
  userId: string;
  sessionId: string;
  lineId: string;
  durationSamples: Samples;
  songStartSample: Samples;
  latencyOffsetSamples: Samples;
  /** Share of the voiced frames within 50 cents of the melody (0–1); null or absent when unscored. */
  pitchAccuracy?: number | null;
  /** How far the singing sat from the line's timing, negative when early; null or absent when unscored. */
  timingMs?: Ms | null;
}

export interface Status {
  running: boolean;
  phase: string;
  positionMs: Ms;
  peak: number;
  error: string;
  takes?: Take[];
  latencyMs: Ms | null;
  /** The three click lags of the last calibration, where the engine reports them. */
  clickLagsMs?: Ms[] | null;
  /** The wall-clock moment (epoch ms) at which the engine has song position 0 heard. */
  songZeroAtMs?: Ms | null;
  /** The frames tracked since the previous report (each report drains them); absent from older engines. */
  pitch?: PitchFrame[];
}

export interface Devices {
  inputs: string[];
  outputs: string[];
  defaultInput: string | null;
  defaultOutput: string | null;
}

/** The status assumed before the engine's first report. */
export const IDLE_STATUS: Status = { running: false, phase: 'Bereit', positionMs: 0, peak: 0, error: '', latencyMs: null };

/** The native commands the studio and the reveal player use, typed. */
export const engine = {
  devices: () => invoke<Devices>('audio_devices'),
  prepare: (url: string, origin: string) => invoke<string>('audio_prepare', { url, origin }),
  release: (id: string) => invoke<null>('audio_release', { id }),
  start: (request: Request) => invoke<null>('audio_start', { request }),
  status: () => invoke<Status>('audio_status'),
  stop: () => invoke<null>('audio_stop'),
  takes: (userId: string, sessionId: string) => invoke<Take[]>('audio_takes', { userId, sessionId }),
  readTake: (id: string, userId: string) => invoke<ArrayBuffer>('audio_read_take', { id, userId }),
  deleteTake: (id: string, userId: string) => invoke<null>('audio_delete_take', { id, userId }),
  exportMix: (id: string, extension: 'wav' | 'mp3', title: string) => invoke<string>('audio_export', { id, extension, title }),
};

/**
 * Follows the engine while a panel is open: asks for its status every 100 ms, with at most one
 * request under way, and hands each report (or failure) on. Returns the function that stops it.
 */
export function pollStatus(onReport: (report: Status) => void, onError: (failure: unknown) => void): () => void {
  let outstanding = false;
  const poll = setInterval(() => {
    if (outstanding) return;
    outstanding = true;
    engine
      .status()
      .then(onReport)
      .catch(onError)
      .finally(() => {
        outstanding = false;
      });
  }, 100);
  return () => clearInterval(poll);
}
