// The reveal's rules as plain functions: the service clock estimate, when a shared start
// plays, the listen request, the stage of the reveal display and the mix texts.
import type { Chart, ChartLine } from '../shared/chart/chart';
import type { Rows } from '../service/contract';
import type { Ms, Request, Status } from './engine';
import { MIX, REVEAL } from './texts';
import { clock, day } from '../shared/format';

/**
 * The page's wall clock in epoch ms, as fine as the browser engine grants (`Date.now()` counts
 * whole milliseconds; the desktop app's web view floors this one to whole milliseconds too).
 * The native side reads moments the page sends on the system's wall clock.
 */
export function pageClock(): Ms {
  return performance.timeOrigin + performance.now();
}

export interface ClockSample {
  /** Page clock just before the call. */
  sent: Ms;
  /** Page clock just after the call. */
  received: Ms;
  /** The service's time as answered. */
  server: Ms;
}

export interface ClockEstimate {
  /** Service time minus page time. */
  offset: Ms;
  /** The chosen sample's round trip: the service clock was read somewhere within it, so the
   * offset is uncertain by up to half of it. */
  roundTrip: Ms;
}

/**
 * The service clock against the page's, from the sample with the shortest round trip (the
 * earliest of equal ones), assuming the service read its clock halfway through the call.
 */
export function estimateClockOffset(samples: readonly ClockSample[]): ClockEstimate {
  let best: ClockSample | undefined;
  for (const s of samples) {
    if (![s.sent, s.received, s.server].every(Number.isFinite) || s.received < s.sent) continue;
    if (!best || s.received - s.sent < best.received - best.sent) best = s;
  }
  if (!best) throw new Error(REVEAL.noClock);
  return { offset: best.server - (best.sent + best.received) / 2, roundTrip: best.received - best.sent };
}

/** Clock samples taken for every shared start, one after another. */
export const CLOCK_SAMPLES = 3;
/** A round trip this short bounds the estimate's error to about 2 ms: no further samples needed. */
export const CLOCK_TIGHT_ROUND_TRIP_MS = 3;
/** At most this many samples, spaced by CLOCK_RETRY_GAP_MS, while no round trip was tight. */
export const CLOCK_MAX_SAMPLES = 12;
/** The pause before each extra sample, so that one stall of a busy machine does not hit them all. */
export const CLOCK_RETRY_GAP_MS = 20;

/**
 * Samples the service clock for a shared start: three samples one after another; while none of
 * them had a tight round trip (a busy machine or network stretched every call), more samples a
 * little apart, up to CLOCK_MAX_SAMPLES. The lead-in before a reveal leaves time for them. A
 * failed sample ends the sampling with its error.
 */
export async function sampleServiceClock(
  sample: () => Promise<ClockSample>,
  pause: (ms: Ms) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): Promise<ClockEstimate> {
  const samples: ClockSample[] = [];
  for (let i = 0; i < CLOCK_SAMPLES; i++) samples.push(await sample());
  const tight = () => samples.some((s) => s.received - s.sent <= CLOCK_TIGHT_ROUND_TRIP_MS && Number.isFinite(s.server));
  while (!tight() && samples.length < CLOCK_MAX_SAMPLES) {
    await pause(CLOCK_RETRY_GAP_MS);
    samples.push(await sample());
  }
  return estimateClockOffset(samples);
}

/** The service's clock answer (a number or numeric text) in ms; anything else is not finite. */
export function serverMs(answer: unknown): Ms {
  if (typeof answer === 'number') return answer;
  if (typeof answer === 'string' && answer.trim() !== '') return Number(answer);
  return Number.NaN;
}

/**
 * The reveal moment on the page's clock (epoch ms), or null when the reveal is over (further
 * past than the mix lasts) and nothing should play.
 */
export function revealOnPageClock(revealAt: string, pageNow: Ms, offset: Ms, durationMs: Ms): Ms | null {
  const moment = Date.parse(revealAt) - offset;
  if (!Number.isFinite(moment)) throw new Error(REVEAL.badMoment);
  return moment - pageNow < -durationMs ? null : moment;
}

export interface ListenSetup {
  mixId: string;
  output: string;
  durationMs: Ms;
  userId: string;
  sessionId: string;
}

/**
 * The request that plays the mix: at once, or from the moment `startAtMs` on the page's clock
 * (already past = under way). The moment is absolute, so nothing that happens between here and
 * the engine (the wait for a previous run, the bridge) moves the start.
 */
export function listenRequest(setup: ListenSetup, startAtMs: Ms | null): Request {
  return {
    mode: 'listen',
    source: setup.mixId,
    guide: null,
    guideGain: 0,
    input: null,
    output: setup.output !== '' ? setup.output : null,
    startMs: 0,
    endMs: setup.durationMs,
    ...(startAtMs !== null ? { startAtMs } : {}),
    scheduled: startAtMs !== null,
    latencyMs: 0,
    userId: setup.userId,
    sessionId: setup.sessionId,
    lines: [],
  };
}

/** What the page logs when it starts a shared reveal: the moment and how sure it is of it. */
export function revealStartLog(revealAt: string, startAtMs: Ms, clock: ClockEstimate, status: Status): string {
  return JSON.stringify({
    event: 'reveal start',
    revealAt,
    startAtMs,
    offsetMs: clock.offset,
    roundTripMs: clock.roundTrip,
    songZeroAtMs: status.songZeroAtMs ?? null,
  });
}

export interface RevealStage {
  line: ChartLine | undefined;
  text: string;
  singers: string;
  eyebrow: string;
  countdown: string;
}

/** The reveal display for the latest engine report. */
export function revealStage(chart: Chart, mix: Pick<Rows['mixes'], 'title' | 'credits'>, status: Status): RevealStage {
  const position = status.positionMs;
  const line = chart.lines.find((l) => position >= l.startMs && position < l.endMs);
  const credits = line ? mix.credits?.[line.id] ?? [] : [];
  const singers = !line ? REVEAL.productName : credits.length > 0 ? credits.join(' + ') : REVEAL.noVoice;
  const before = status.running && position < 0;
  return {
    line,
    text: line ? line.text : mix.title,
    singers,
    eyebrow: before ? REVEAL.curtain : status.running ? REVEAL.playing : REVEAL.idle,
    countdown: before ? String(Math.ceil(-position / 1000)) : '♫',
  };
}

/** The progress line of a running or waiting mix job. */
export function mixProgressText(job: Pick<Rows['jobs'], 'status' | 'progress'> | null): string {
  return `${job?.progress ?? 0} % · ${job?.status === 'queued' ? MIX.queued : MIX.processing}`;
}

/** A mix in the library: artist, creation date and duration. */
export function mixEntryDetails(mix: Pick<Rows['mixes'], 'artist' | 'created_at' | 'duration_ms'>): string {
  return `${mix.artist} · ${day(mix.created_at)} · ${clock(mix.duration_ms ?? 0)}`;
}

export interface VoiceDownload {
  path: string;
  /** The export title: the singer's display name first, so the 50 kept characters keep it. */
  title: string;
}

/**
 * The singers' voice files of a mix to save, one per well-formed entry of its `voices` list
 * (null for mixes made before they existed), each titled with the singer's display name.
 */
export function voiceDownloads(
  mix: Pick<Rows['mixes'], 'title' | 'voices'>,
  players: readonly Pick<Rows['session_players'], 'user_id' | 'display_name'>[],
): VoiceDownload[] {
  if (!Array.isArray(mix.voices)) return [];
  const out: VoiceDownload[] = [];
  for (const voice of mix.voices) {
    if (typeof voice !== 'object' || voice === null || Array.isArray(voice)) continue;
    const { user_id: userId, path } = voice;
    if (typeof userId !== 'string' || typeof path !== 'string' || path === '') continue;
    const name = players.find((p) => p.user_id === userId)?.display_name ?? REVEAL.unknownSinger(out.length + 1);
    out.push({ path, title: `${name} - ${mix.title}` });
  }
  return out;
}
