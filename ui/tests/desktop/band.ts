// A band on the local service for the desktop tests, set up through the service's own API as
// the page and the worker call it: accounts, a band, a song the real worker processes, a
// chart version with known lines, and a session cast and started. Plus the WAV files the
// tests write and read.
import { createHash } from 'node:crypto';
import { wav24 } from '../../sessions/testing';
import { readWav as readPageWav, type WavSamples } from '../../sessions/wav';
import type { Account, ServiceApi } from '../serviceApi';

export const RATE = 48_000;

export interface Line {
  id: string;
  startMs: number;
  endMs: number;
  singers: string[];
  text: string;
}

/** The duet the desktop tests and the reveal bench sing: a line for the host (P1), then one for the guest (P2). */
export const DUET: Line[] = [
  { id: 'l1', startMs: 6000, endMs: 8500, singers: ['P1'], text: 'Hallo schöne Welt' },
  { id: 'l2', startMs: 10_000, endMs: 12_500, singers: ['P2'], text: 'Nur für den Gast' },
];

export interface SongRow {
  id: string;
  status: string;
  error_message: string | null;
  chart_path: string;
  instrumental_path: string;
  vocals_path: string | null;
  chart_version: number;
}

/** Registers and uploads the song, lets the worker make it ready, and saves a chart with `lines`. */
export async function readySong(api: ServiceApi, host: Account, group: string, song: Buffer, lines: Line[]): Promise<SongRow> {
  const digest = createHash('sha256').update(song).digest('hex');
  const registered = await api.rpcRow<{ id: string; original_path: string }>(host.token, 'register_song', {
    p_group: group, p_title: 'Klickspur', p_artist: 'Testband', p_extension: 'wav', p_size: song.length, p_digest: digest, p_language: 'de',
  });
  await api.upload('service', 'songs', registered.original_path, song, 'audio/wav');
  await api.rpc(host.token, 'complete_song_upload', { p_song: registered.id });
  const row = await api.until('the worker makes the song ready', async () => {
    const [r] = await api.rows<SongRow>('service', 'songs', `id=eq.${registered.id}`);
    if (r?.status === 'failed') throw new Error(`the song job failed: ${r.error_message}`);
    return r?.status === 'ready' ? r : null;
  }, 120_000);
  const chart = JSON.parse((await api.download('charts', row.chart_path)).toString()) as { parts: string[]; lines: unknown[] };
  chart.parts = [...new Set(lines.flatMap((l) => l.singers))].sort();
  chart.lines = lines.map((l) => ({
    ...l,
    type: l.singers.length > 1 ? 'duet' : 'solo',
    words: l.text.split(' ').map((text, i, all) => {
      const step = (l.endMs - l.startMs) / all.length;
      return { text, startMs: Math.round(l.startMs + i * step), endMs: Math.round(l.startMs + (i + 1) * step) };
    }),
  }));
  const version = await api.rpc<number>(host.token, 'save_chart', { p_song: row.id, p_version: row.chart_version, p_chart: chart });
  return { ...row, chart_version: version };
}

/** A session of the song's saved chart, host on P1 and guest on P2, started. */
export async function startedSession(api: ServiceApi, host: Account, guest: Account, song: SongRow): Promise<string> {
  const session = await api.rpc<string>(host.token, 'create_session', { p_song: song.id, p_version: song.chart_version, p_count: 2, p_name: 'Host' });
  await api.rpc(guest.token, 'join_session', { p_session: session, p_name: 'Gast' });
  await api.rpc(host.token, 'assign_session_part', { p_session: session, p_user: host.id, p_part: 'P1' });
  await api.rpc(host.token, 'assign_session_part', { p_session: session, p_user: guest.id, p_part: 'P2' });
  const [{ assignment_version }] = (await api.rows<{ assignment_version: number }>(host.token, 'sessions', `id=eq.${session}&select=assignment_version`)) as [{ assignment_version: number }];
  for (const member of [host, guest]) {
    await api.rpc(member.token, 'set_session_ready', { p_session: session, p_ready: true, p_revision: assignment_version });
  }
  await api.rpc(host.token, 'start_session', { p_session: session });
  return session;
}

/** A member's voice for one line through the service, as the page uploads it: a 2 s tone as a
 * take, selected, and the member's recording finished. */
export async function voiceThroughService(api: ServiceApi, member: Account, session: string, line: Line): Promise<void> {
  const samples = 2 * RATE;
  const tone = Float32Array.from({ length: samples }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 440 * i) / RATE));
  const takeId = crypto.randomUUID();
  const registered = await api.rpcRow<{ storage_path: string }>(member.token, 'register_take', {
    p_id: takeId, p_session: session, p_line: line.id, p_samples: samples, p_start: line.startMs * 48, p_latency: 0, p_bytes: 68 + 3 * samples,
  });
  await api.upload(member.token, 'takes', registered.storage_path, new Uint8Array(wav24(tone)), 'audio/wav');
  await api.rpc(member.token, 'complete_take_upload', { p_take: takeId });
  await api.rpc(member.token, 'select_take', { p_take: takeId });
  await api.rpc(member.token, 'finish_recording', { p_session: session, p_latency: 0 });
}

/** The session's scheduled reveal moment (epoch ms), or null. */
export async function revealMoment(api: ServiceApi, session: string): Promise<number | null> {
  const [row] = await api.rows<{ reveal_at: string | null }>('service', 'sessions', `id=eq.${session}&select=reveal_at`);
  return row?.reveal_at ? Date.parse(row.reveal_at) : null;
}

/** 16 s: a click every half second (the instrumental) and a sung tone on each line (the voice). */
export function clickSong(lines: Line[]): Buffer {
  const n = 16 * RATE;
  const left = new Float32Array(n);
  for (let at = 0; at < n; at += RATE / 2) {
    for (let k = 0; k < 240; k++) left[at + k] = 0.5 * Math.sin((2 * Math.PI * 3000 * k) / RATE) * Math.exp(-k / 60);
  }
  for (const line of lines) {
    for (let i = (line.startMs * RATE) / 1000; i < (line.endMs * RATE) / 1000; i++) {
      const t = i / RATE;
      const f = 330 * (1 + 0.01 * Math.sin(2 * Math.PI * 5 * t));
      left[i]! += 0.25 * (Math.sin(2 * Math.PI * f * t) + 0.5 * Math.sin(4 * Math.PI * f * t));
    }
  }
  return wav16(left);
}

/** A founded band with both members in it; its id. */
export async function band(api: ServiceApi, host: Account, guest: Account): Promise<string> {
  const [group] = await api.insert<{ id: string }>(host.token, 'groups', { name: 'Testband' });
  const token = await api.rpc<string>(host.token, 'create_group_invite', { p_group: group!.id });
  await api.rpc(guest.token, 'join_group', { p_token: token });
  return group!.id;
}

// ---- WAV files ----

/** 16-bit stereo PCM at 48 kHz. */
export function wav16(left: Float32Array, right = left): Buffer {
  const frames = left.length;
  const out = Buffer.alloc(44 + frames * 4);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + frames * 4, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(2, 22);
  out.writeUInt32LE(RATE, 24);
  out.writeUInt32LE(RATE * 4, 28);
  out.writeUInt16LE(4, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(frames * 4, 40);
  const q = (x: number) => Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
  for (let i = 0; i < frames; i++) {
    out.writeInt16LE(q(left[i]!), 44 + i * 4);
    out.writeInt16LE(q(right[i]!), 46 + i * 4);
  }
  return out;
}

/** A WAV file's first channel and rate, read as the page reads takes. */
export function readWav(bytes: Uint8Array): WavSamples {
  return readPageWav(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
}

/** The lag (in samples, within ±`window`) at which `part` best matches `whole` from `at`. */
export function bestLag(part: Float32Array, whole: Float32Array, at: number, window: number): { lag: number; correlation: number } {
  let best = { lag: 0, correlation: -Infinity };
  for (let lag = -window; lag <= window; lag++) {
    let dot = 0, a = 0, b = 0;
    for (let k = 0; k < part.length; k++) {
      const w = whole[at + k + lag] ?? 0;
      dot += part[k]! * w;
      a += part[k]! * part[k]!;
      b += w * w;
    }
    const correlation = dot / Math.sqrt(a * b || 1);
    if (correlation > best.correlation) best = { lag, correlation };
  }
  return best;
}

/** Onsets as the sink probe finds them: a sample at or above `level` after 50 ms below it. */
export function onsets(samples: Float32Array, from: number, level = 0.05): number[] {
  const found: number[] = [];
  let quiet = RATE / 20;
  for (let i = from; i < samples.length; i++) {
    if (Math.abs(samples[i]!) >= level) {
      if (quiet >= RATE / 20) found.push(i);
      quiet = 0;
    } else quiet++;
  }
  return found;
}
