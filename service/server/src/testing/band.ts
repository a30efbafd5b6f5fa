// A band for storage and change-feed tests: two members and an outsider (who has a band of
// their own), a song made ready by the worker, and a two-voice session that records.
import type { SupabaseClient } from '@supabase/supabase-js';
import { LIMITS, OBJECT_PATHS } from '../limits.js';
import type { RunningService } from '../service.js';
import { pageClient, signedInUser } from './services.js';

export interface Member {
  client: SupabaseClient;
  id: string;
}

export interface Band {
  host: Member;
  guest: Member;
  /** A member of another band only. */
  outsider: Member;
  otherBand: string;
  worker: SupabaseClient;
  group: string;
  song: string;
  session: string;
  /** The line of the host's part. */
  hostLine: string;
}

const clients = new Set<SupabaseClient>();

/** Remembers a client so `closeClients` ends its change-feed socket. */
export function track<T extends SupabaseClient>(client: T): T {
  clients.add(client);
  return client;
}

/** Ends the sockets of every tracked client, so no reconnect keeps a test process alive. */
export async function closeClients(): Promise<void> {
  for (const client of clients) {
    await client.removeAllChannels();
    await client.realtime.disconnect();
  }
  clients.clear();
}

/** The data of a call that must succeed; its error otherwise. */
export async function must<T>(call: PromiseLike<{ data: T; error: unknown }>): Promise<NonNullable<T>> {
  const { data, error } = await call;
  if (error) throw error instanceof Error ? error : new Error(JSON.stringify(error));
  return data as NonNullable<T>; // procedures without a result answer null
}

export function chart() {
  const line = (id: string, startMs: number, endMs: number, singers: string[]) => ({
    id, startMs, endMs, text: `Zeile ${id}`, singers, words: [{ text: 'Zeile', startMs, endMs }], type: 'solo',
  });
  return {
    schemaVersion: 1,
    song: { title: 'Lied', artist: 'Band', durationMs: 60000, key: 'C', bpm: 120, audioFingerprint: null },
    parts: ['P1', 'P2'],
    lines: [line('a', 0, 1000, ['P1']), line('b', 1000, 2000, ['P2'])],
    referencePitch: { hopMs: 10, f0Hz: [0, 220] },
  };
}

/** Registers a song of `size` bytes for the member and answers its id and object path. */
export async function registerSong(member: Member, group: string, size: number, digest: string): Promise<{ id: string; original_path: string }> {
  return must(member.client.rpc('register_song', {
    p_group: group, p_title: 'Lied', p_artist: 'Band', p_extension: 'wav', p_size: size, p_digest: digest, p_language: 'de',
  }).single<{ id: string; original_path: string }>());
}

export async function makeBand(service: RunningService): Promise<Band> {
  const host = await signedInUser(service, 'host');
  const guest = await signedInUser(service, 'guest');
  const outsider = await signedInUser(service, 'outsider');
  const worker = pageClient(service.url, service.ctx.keys.serviceRoleKey);
  for (const client of [host.client, guest.client, outsider.client, worker]) track(client);

  const group = (await must(host.client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>())).id;
  const otherBand = (await must(outsider.client.from('groups').insert({ name: 'Andere' }).select('id').single<{ id: string }>())).id;
  const token = await must(host.client.rpc('create_group_invite', { p_group: group }));
  await must(guest.client.rpc('join_group', { p_token: token }));

  // The song's file arrives through the worker's plain upload; the worker then finishes it.
  const song = await registerSong(host, group, 4, '0'.repeat(64));
  await must(worker.storage.from('songs').upload(song.original_path, Buffer.from('RIFF'), { contentType: 'audio/wav' }));
  await must(host.client.rpc('complete_song_upload', { p_song: song.id }));
  const [job] = await must(worker.rpc('claim_job')) as { id: string }[];
  const folder = OBJECT_PATHS.songFolder(group, song.id);
  await must(worker.rpc('finish_song_job', {
    p_job: job!.id, p_duration_ms: 60000, p_instrumental_path: folder + OBJECT_PATHS.instrumental,
    p_vocals_path: folder + OBJECT_PATHS.vocals, p_chart_path: folder + OBJECT_PATHS.chart, p_chart: chart(),
  }));

  const session = await must(host.client.rpc('create_session', { p_song: song.id, p_version: 1, p_count: 2, p_name: 'Host' })) as string;
  await must(guest.client.rpc('join_session', { p_session: session, p_name: 'Gast' }));
  await must(host.client.rpc('assign_session_part', { p_session: session, p_user: guest.id, p_part: 'P2' }));
  await must(host.client.rpc('assign_session_part', { p_session: session, p_user: host.id, p_part: 'P1' }));
  const { assignment_version } = await must(host.client.from('sessions').select('assignment_version').eq('id', session).single<{ assignment_version: number }>());
  for (const member of [host, guest]) {
    await must(member.client.rpc('set_session_ready', { p_session: session, p_ready: true, p_revision: assignment_version }));
  }
  await must(host.client.rpc('start_session', { p_session: session }));
  return { host, guest, outsider, otherBand, worker, group, song: song.id, session, hostLine: 'a' };
}

/** Registers a take of `samples` samples for the member's line; answers its object path. */
export async function registerTake(member: Member, session: string, line: string, samples: number): Promise<{ id: string; path: string; bytes: number }> {
  const id = crypto.randomUUID();
  const bytes = LIMITS.take.wavHeaderBytes + LIMITS.take.bytesPerSample * samples;
  const result = await must(member.client.rpc('register_take', {
    p_id: id, p_session: session, p_line: line, p_samples: samples, p_start: 0, p_latency: 0, p_bytes: bytes,
  }).single<{ storage_path: string }>());
  return { id, path: result.storage_path, bytes };
}
