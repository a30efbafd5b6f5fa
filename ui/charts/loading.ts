// What the chart editor reads from the service: the song row, the chart to edit with its
// version, and the waveform drawn under the lines.
import type { ServiceClient } from '../service/client';
import { bucket, columns, table, unwrap, type Rows } from '../service/contract';
import { validateChart, type Chart } from '../shared/chart/chart';
import { LIMITS, OBJECT_PATHS } from '../shared/limits';
import { EDITOR } from './texts';

export type Song = Rows['songs'];

/** How far the waveform's duration may stray from the song's length, in seconds (plus float slack). */
export const WAVEFORM_DURATION_TOLERANCE_S = 0.05;

export interface LoadedChart {
  song: Song;
  chart: Chart;
  version: number;
}

export interface Waveform {
  duration: number;
  peaks: number[][];
}

export interface Opening {
  chart: Promise<LoadedChart>;
  waveform: Promise<Waveform>;
}

/**
 * Starts everything the editor opens with at once: the song row and its edited version side
 * by side, then, as soon as the row is known, the waveform beside the generated chart file
 * (needed only when no edited version exists). Both promises are settled by their own
 * fetches, so the waveform can be drawn while the chart is still being checked.
 */
export function openSong(client: ServiceClient, songId: string): Opening {
  const song = (async () => {
    return unwrap(await table(client, 'songs').select('*').eq('id', songId).single());
  })();
  const edit = (async () => {
    return unwrap(await table(client, 'chart_edits').select(columns('chart_edits', 'chart', 'version')).eq('song_id', songId).maybeSingle());
  })();
  const chart = Promise.all([song, edit]).then(async ([row, edited]): Promise<LoadedChart> => {
    if (edited) return { song: row, chart: validateChart(edited.chart), version: edited.version };
    return { song: row, chart: await loadGenerated(client, row), version: row.chart_version ?? 0 };
  });
  return { chart, waveform: song.then((row) => loadWaveform(client, row)) };
}

async function loadGenerated(client: ServiceClient, song: Song): Promise<Chart> {
  if (!song.chart_path) throw new Error(EDITOR.chartNotReady);
  const file = await bucket(client, 'charts').download(song.chart_path);
  if (file.error) throw file.error;
  if (file.data.size > LIMITS.chart.maxBytes) throw new Error(EDITOR.chartTooLarge);
  return validateChart(JSON.parse(await file.data.text()) as unknown);
}

/** The waveform file beside the instrumental stem: ...instrumental.wav → ...waveform.json. */
export function waveformPath(instrumentalPath: string): string | null {
  return instrumentalPath.endsWith(OBJECT_PATHS.instrumental)
    ? instrumentalPath.slice(0, -OBJECT_PATHS.instrumental.length) + OBJECT_PATHS.waveform
    : null;
}

function validPeaks(peaks: unknown): peaks is number[][] {
  return (
    Array.isArray(peaks) &&
    (peaks.length === 1 || peaks.length === 2) &&
    peaks.every(
      (channel: unknown) =>
        Array.isArray(channel) &&
        channel.length >= 1 &&
        channel.length <= LIMITS.waveform.maxPeaks &&
        channel.every((v: unknown) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= 1),
    )
  );
}

/** Checks a waveform document against the song's length; throws "Ungültige Wellenform." */
export function parseWaveform(text: string, songDurationMs: number | null): Waveform {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error(EDITOR.waveformInvalid);
  }
  const { duration, peaks } = (typeof data === 'object' && data !== null ? data : {}) as { duration?: unknown; peaks?: unknown };
  const expected = (songDurationMs ?? 0) / 1000;
  if (typeof duration !== 'number' || !Number.isFinite(duration) || Math.abs(duration - expected) > WAVEFORM_DURATION_TOLERANCE_S + 1e-9) {
    throw new Error(EDITOR.waveformInvalid);
  }
  if (!validPeaks(peaks)) throw new Error(EDITOR.waveformInvalid);
  return { duration, peaks };
}

export async function loadWaveform(client: ServiceClient, song: Song): Promise<Waveform> {
  if (!song.instrumental_path) throw new Error(EDITOR.waveformNotReady);
  let text: string;
  try {
    const path = waveformPath(song.instrumental_path);
    if (path === null) throw new Error(EDITOR.waveformMissing);
    const file = await bucket(client, 'stems').download(path);
    if (file.error) throw file.error;
    if (file.data.size > LIMITS.waveform.maxBytes) throw new Error(EDITOR.waveformTooLarge);
    text = await file.data.text();
  } catch (failure) {
    if (failure instanceof Error && failure.message === EDITOR.waveformTooLarge) throw failure;
    throw new Error(EDITOR.waveformMissing, { cause: failure });
  }
  return parseWaveform(text, song.duration_ms);
}
