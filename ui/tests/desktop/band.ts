// A band on the local service for the desktop tests, set up through the service's own API as
// the page and the worker call it: accounts, a band, a song the real worker processes, a
// chart version with known lines, and a session cast and started. Plus the WAV files the
// tests write and read.
import { createHash } from 'node:crypto';
import type { BandService } from './environment';

export const PASSWORD = 'ein-langes-passwort';
export const RATE = 48_000;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export interface Account {
  id: string;
  email: string;
  token: string;
}

export class Api {
  constructor(private readonly service: BandService) {}

  private async send<T>(method: string, path: string, token: string | 'service', body?: BodyInit | object, headers: Record<string, string> = {}): Promise<T> {
    const key = token === 'service' ? this.service.serviceRoleKey : token;
    const raw = body instanceof Uint8Array || typeof body === 'string';
    const response = await fetch(this.service.url + path, {
      method,
      headers: {
        apikey: token === 'service' ? this.service.serviceRoleKey : this.service.anonKey,
        authorization: `Bearer ${key}`,
        ...(body === undefined || raw ? {} : { 'content-type': 'application/json' }),
        ...headers,
      },
      body: body === undefined ? undefined : raw ? (body as BodyInit) : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return (text === '' ? null : JSON.parse(text)) as T;
  }

  async signUp(name: string): Promise<Account> {
    const email = `${name}@example.test`;
    const session = await this.send<{ access_token: string; user: { id: string } }>('POST', '/auth/v1/signup', this.service.anonKey, { email, password: PASSWORD });
    return { id: session.user.id, email, token: session.access_token };
  }

  rpc<T = unknown>(token: string | 'service', name: string, args: object = {}): Promise<T> {
    return this.send<T>('POST', `/rest/v1/rpc/${name}`, token, args);
  }

  /** A procedure that answers one row (as a row or a list of one). */
  async rpcRow<T>(token: string | 'service', name: string, args: object): Promise<T> {
    const answer = await this.rpc<T | T[]>(token, name, args);
    const row = Array.isArray(answer) ? answer[0] : answer;
    if (!row) throw new Error(`${name} answered no row`);
    return row;
  }

  /** Rows of a table; `query` is PostgREST's, e.g. `id=eq.…`. */
  rows<T>(token: string | 'service', table: string, query: string): Promise<T[]> {
    return this.send<T[]>('GET', `/rest/v1/${table}?${query}`, token);
  }

  insert<T>(token: string, table: string, row: object): Promise<T[]> {
    return this.send<T[]>('POST', `/rest/v1/${table}`, token, row, { prefer: 'return=representation' });
  }

  upload(token: string | 'service', bucket: string, path: string, bytes: Uint8Array, type: string): Promise<unknown> {
    return this.send('POST', `/storage/v1/object/${bucket}/${path}`, token, bytes, { 'content-type': type });
  }

  async download(bucket: string, path: string): Promise<Buffer> {
    const response = await fetch(`${this.service.url}/storage/v1/object/${bucket}/${path}`, {
      headers: { apikey: this.service.serviceRoleKey, authorization: `Bearer ${this.service.serviceRoleKey}` },
    });
    if (!response.ok) throw new Error(`${bucket}/${path}: ${response.status} ${await response.text()}`);
    return Buffer.from(await response.arrayBuffer());
  }

  /** Polls until `check` answers something; that answer. */
  async until<T>(what: string, check: () => Promise<T | null | undefined | false>, ms = 60_000): Promise<T> {
    const end = Date.now() + ms;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out: ${what}`);
      await sleep(250);
    }
  }
}

export interface Line {
  id: string;
  startMs: number;
  endMs: number;
  singers: string[];
  text: string;
}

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
export async function readySong(api: Api, host: Account, group: string, song: Buffer, lines: Line[]): Promise<SongRow> {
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
export async function startedSession(api: Api, host: Account, guest: Account, song: SongRow): Promise<string> {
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

/** A founded band with both members in it; its id. */
export async function band(api: Api, host: Account, guest: Account): Promise<string> {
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

/** A take as the takes store writes it: mono 24-bit WAVE_FORMAT_EXTENSIBLE (68-byte header). */
export function takeWav(samples: Float32Array): Buffer {
  const out = Buffer.alloc(68 + samples.length * 3);
  out.write('RIFF', 0);
  out.writeUInt32LE(out.length - 8, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(40, 16);
  out.writeUInt16LE(0xfffe, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(RATE, 24);
  out.writeUInt32LE(RATE * 3, 28);
  out.writeUInt16LE(3, 32);
  out.writeUInt16LE(24, 34);
  out.writeUInt16LE(22, 36);
  out.writeUInt16LE(24, 38);
  out.writeUInt32LE(4, 40); // front centre
  Buffer.from('0100000000001000800000aa00389b71', 'hex').copy(out, 44); // KSDATAFORMAT_SUBTYPE_PCM
  out.write('data', 60);
  out.writeUInt32LE(samples.length * 3, 64);
  samples.forEach((x, i) => out.writeIntLE(Math.round(Math.max(-1, Math.min(1 - 1 / 8388608, x)) * 8388608), 68 + i * 3, 3));
  return out;
}

/** A WAV file's first channel as floats (PCM 16/24/32 or float 32), with its rate. */
export function readWav(bytes: Buffer): { rate: number; channels: number; samples: Float32Array } {
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') throw new Error('not a WAV file');
  let at = 12;
  let format = 0, channels = 0, rate = 0, bits = 0;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      format = bytes.readUInt16LE(body);
      channels = bytes.readUInt16LE(body + 2);
      rate = bytes.readUInt32LE(body + 4);
      bits = bytes.readUInt16LE(body + 14);
      if (format === 0xfffe) format = bytes.readUInt16LE(body + 24);
    } else if (id === 'data') {
      const width = bits / 8;
      const frames = Math.floor(Math.min(size, bytes.length - body) / (width * channels));
      const samples = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        const p = body + i * width * channels;
        samples[i] = format === 3 ? bytes.readFloatLE(p)
          : bits === 16 ? bytes.readInt16LE(p) / 32768
          : bits === 24 ? bytes.readIntLE(p, 3) / 8388608
          : bytes.readInt32LE(p) / 2147483648;
      }
      return { rate, channels, samples };
    }
    at = body + size + (size % 2);
  }
  throw new Error('WAV without data');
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

/** The index of the first sample at or above `level`; -1 if none. */
export function firstLoud(samples: Float32Array, level: number): number {
  return samples.findIndex((x) => Math.abs(x) >= level);
}
