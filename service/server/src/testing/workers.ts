// Real processing workers (native/worker, built by scripts/setup.sh) against a test service, and
// a band whose songs wait in the queue: for the lease tests and the service benchmarks.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { RunningService } from '../service.js';
import { song } from './audio.js';
import { must, registerSong, track, type Member } from './band.js';
import { pageClient, signedInUser, tempDir } from './services.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
export const WORKER = path.join(process.env.LYRAFOLD_BUILD_DIR ?? path.join(ROOT, 'build'), 'worker', 'lyrafold-worker');

export interface QueueBand {
  host: Member;
  group: string;
  /** The service role, as the worker calls. */
  worker: SupabaseClient;
  keyFile: string;
}

export async function queueBand(service: RunningService): Promise<QueueBand> {
  const user = await signedInUser(service, 'singer');
  const host = { client: track(user.client), id: user.id };
  const group = (await must(host.client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>())).id;
  const keyFile = path.join(tempDir('lyrafold-worker-key-'), 'key');
  writeFileSync(keyFile, service.ctx.keys.serviceRoleKey, { mode: 0o600 });
  return { host, group, worker: track(pageClient(service.url, service.ctx.keys.serviceRoleKey)), keyFile };
}

/** Registers and uploads a generated song of `seconds`; its job is queued. Answers the song's id. */
export async function queueSong(band: QueueBand, seed: number, seconds = 4): Promise<string> {
  const bytes = song(seed, seconds);
  const digest = createHash('sha256').update(bytes).digest('hex');
  const registered = await registerSong(band.host, band.group, bytes.length, digest);
  await must(band.worker.storage.from('songs').upload(registered.original_path, bytes, { contentType: 'audio/wav' }));
  await must(band.host.client.rpc('complete_song_upload', { p_song: registered.id }));
  return registered.id;
}

export function startWorker(service: RunningService, band: QueueBand, args: string[] = []): ChildProcess {
  return spawn(WORKER, ['--service', service.url, '--key-file', band.keyFile, ...args], { stdio: ['ignore', 'inherit', 'inherit'] });
}

export async function stopWorker(child: ChildProcess, signal: NodeJS.Signals = 'SIGTERM'): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  await exited;
}

/** Polls `check` every `everyMs` until it answers true; throws after `timeoutMs`. */
export async function waitFor(what: string, check: () => Promise<boolean>, timeoutMs = 120_000, everyMs = 100): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}
