// The processing worker (native/worker, built by scripts/setup.sh) against the local service:
// an uploaded song becomes ready with stems, waveform and chart, also when a member uploads it
// the page's way (resumable, own token) with lyrics beside it; a mix of two singers becomes a WAV,
// an MP3 and each singer's voice beside them; a corrupt upload fails with
// the decoder's German text; two workers share a queue without taking the same job; a job whose
// worker was killed returns to the queue and a second worker finishes it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { OBJECT_PATHS } from './limits.js';
import { song } from './testing/audio.js';
import { closeClients, must, registerSong, track, type Member } from './testing/band.js';
import { pageClient, signedInUser, startTestService, tempDir } from './testing/services.js';
import { MemoryUrlStorage, startUpload } from './testing/tus.js';
import type { RunningService } from './service.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const WORKER = path.join(process.env.LYRAFOLD_BUILD_DIR ?? path.join(ROOT, 'build'), 'worker', 'lyrafold-worker');

/** A take as the app stores it: mono 48 kHz 24-bit WAVE_FORMAT_EXTENSIBLE, 68 + 3 × N bytes. */
function take(samples: number): Buffer {
  const out = Buffer.alloc(68 + 3 * samples);
  out.write('RIFF', 0); out.writeUInt32LE(60 + 3 * samples, 4); out.write('WAVEfmt ', 8);
  out.writeUInt32LE(40, 16); out.writeUInt16LE(0xfffe, 20); out.writeUInt16LE(1, 22);
  out.writeUInt32LE(48000, 24); out.writeUInt32LE(144000, 28); out.writeUInt16LE(3, 32); out.writeUInt16LE(24, 34);
  out.writeUInt16LE(22, 36); out.writeUInt16LE(24, 38); out.writeUInt32LE(1, 40);
  Buffer.from([1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71]).copy(out, 44);
  out.write('data', 60); out.writeUInt32LE(3 * samples, 64);
  for (let i = 0; i < samples; i++) out.writeIntLE(Math.round(0.2 * Math.sin(2 * Math.PI * 233 * i / 48000) * 8388607), 68 + 3 * i, 3);
  return out;
}

describe('processing worker', () => {
  let service: RunningService;
  let host: Member;
  let group: string;
  let keyFile: string;

  before(async () => {
    assert.ok(existsSync(WORKER), `${WORKER} is missing: build the native side first (scripts/setup.sh)`);
    service = await startTestService();
    const user = await signedInUser(service, 'singer');
    host = { client: track(user.client), id: user.id };
    group = (await must(host.client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>())).id;
    keyFile = path.join(tempDir('lyrafold-worker-key-'), 'key');
    writeFileSync(keyFile, service.ctx.keys.serviceRoleKey + '\n', { mode: 0o600 });
  });
  after(async () => {
    await closeClients();
    await service?.stop();
  });

  // The file goes up as the service role, the way the band fixtures place song files.
  async function upload(bytes: Buffer): Promise<string> {
    const digest = createHash('sha256').update(bytes).digest('hex');
    const registered = await registerSong(host, group, bytes.length, digest);
    const uploader = track(pageClient(service.url, service.ctx.keys.serviceRoleKey));
    await must(uploader.storage.from('songs').upload(registered.original_path, bytes, { contentType: 'audio/wav' }));
    await must(host.client.rpc('complete_song_upload', { p_song: registered.id }));
    return registered.id;
  }

  async function songRow(id: string) {
    return must(host.client.from('songs').select('*').eq('id', id).single<Record<string, unknown>>());
  }

  function runOnce(): Promise<number | null> {
    return new Promise((resolve) => {
      const child = spawn(WORKER, ['--service', service.url, '--key-file', keyFile, '--once'], { stdio: 'inherit' });
      child.on('exit', (code) => resolve(code));
    });
  }

  test('an uploaded song turns ready with stems, waveform and a chart', async () => {
    const id = await upload(song(0));
    assert.equal(await runOnce(), 0);
    const row = await songRow(id);
    assert.equal(row.status, 'ready', String(row.error_message));
    assert.equal(row.duration_ms, 4000);
    assert.equal(row.instrumental_path, `${group}/${id}/instrumental.wav`);
    assert.equal(row.chart_version, 1);
    const waveform = JSON.parse(await (await must(host.client.storage.from('stems').download(`${group}/${id}/waveform.json`))).text());
    assert.ok(Math.abs(waveform.duration - 4) < 0.05);
    const chart = JSON.parse(await (await must(host.client.storage.from('charts').download(String(row.chart_path)))).text());
    assert.equal(chart.song.title, 'Lied');
    assert.equal(chart.lines.length, 2, 'one line per sung phrase');
    assert.ok(Math.abs(chart.lines[0].startMs - 500) <= 100 && Math.abs(chart.lines[1].startMs - 2200) <= 100);
    const vocals = await must(host.client.storage.from('stems').download(String(row.vocals_path)));
    assert.ok(vocals.size > 68);
  });

  test('a member\'s own resumable upload with lyrics turns ready with the lyric lines in its chart', async () => {
    // As the library page does it: register, lyrics beside the original, the song by tus with
    // the member's token, then complete.
    const member = await signedInUser(service, 'member');
    const token = await must(host.client.rpc('create_group_invite', { p_group: group }));
    await must(member.client.rpc('join_group', { p_token: token }));
    const bytes = song(5);
    const digest = createHash('sha256').update(bytes).digest('hex');
    const registered = await registerSong({ client: track(member.client), id: member.id }, group, bytes.length, digest);
    const lyricsPath = registered.original_path.replace(/[^/]*$/, OBJECT_PATHS.lyrics);
    await must(member.client.storage.from('songs').upload(lyricsPath, 'Erste Zeile hier\n\nZweite Zeile dort\n', { contentType: 'text/plain;charset=utf-8' }));
    const { completion } = await startUpload({
      baseUrl: service.url, anonKey: service.ctx.keys.anonKey, client: member.client, bucket: 'songs',
      path: registered.original_path, data: bytes, fingerprintId: digest, urlStorage: new MemoryUrlStorage(),
    });
    await completion;
    await must(member.client.rpc('complete_song_upload', { p_song: registered.id }));
    assert.equal(await runOnce(), 0);
    const row = await songRow(registered.id);
    assert.equal(row.status, 'ready', String(row.error_message));
    const chart = JSON.parse(await (await must(member.client.storage.from('charts').download(String(row.chart_path)))).text());
    assert.deepEqual(chart.lines.map((l: { text: string }) => l.text), ['Erste Zeile hier', 'Zweite Zeile dort']);
    assert.deepEqual(chart.lines[1].words.map((w: { text: string }) => w.text), ['Zweite', 'Zeile', 'dort']);
  });

  test('a started mix of two singers turns into a WAV, an MP3 and each singer\'s voice in the band\'s mixes', async () => {
    const id = await upload(song(4));
    assert.equal(await runOnce(), 0);
    const guestUser = await signedInUser(service, 'guest');
    const guest = { client: track(guestUser.client), id: guestUser.id };
    const token = await must(host.client.rpc('create_group_invite', { p_group: group }));
    await must(guest.client.rpc('join_group', { p_token: token }));
    const session = await must(host.client.rpc('create_session', { p_song: id, p_version: 1, p_count: 2, p_name: 'Host' })) as string;
    await must(guest.client.rpc('join_session', { p_session: session, p_name: 'Gast' }));
    await must(host.client.rpc('assign_session_part', { p_session: session, p_user: host.id, p_part: 'P1' }));
    await must(host.client.rpc('assign_session_part', { p_session: session, p_user: guest.id, p_part: 'P2' }));
    const { assignment_version } = await must(host.client.from('sessions').select('assignment_version').eq('id', session).single<{ assignment_version: number }>());
    for (const member of [host, guest]) {
      await must(member.client.rpc('set_session_ready', { p_session: session, p_ready: true, p_revision: assignment_version }));
    }
    await must(host.client.rpc('start_session', { p_session: session }));
    const { chart } = await must(host.client.from('session_charts').select('chart').eq('session_id', session).single<{ chart: { lines: { id: string; startMs: number; singers: string[] }[] } }>());
    const line = chart.lines.find((l) => l.singers.includes('P1'))!;
    const guestLine = chart.lines.find((l) => l.singers.includes('P2'))!;
    const samples = 96000;
    for (const [member, sung] of [[host, line], [guest, guestLine]] as const) {
      const takeId = crypto.randomUUID();
      const registered = await must(member.client.rpc('register_take', {
        p_id: takeId, p_session: session, p_line: sung.id, p_samples: samples, p_start: sung.startMs * 48 - 12000, p_latency: 0,
        p_bytes: 68 + 3 * samples,
      }).single<{ storage_path: string }>());
      await must(member.client.storage.from('takes').upload(registered.storage_path, take(samples), { contentType: 'audio/wav' }));
      await must(member.client.rpc('complete_take_upload', { p_take: takeId }));
      await must(member.client.rpc('select_take', { p_take: takeId }));
      await must(member.client.rpc('finish_recording', { p_session: session, p_latency: 0 }));
    }
    await must(host.client.rpc('start_mix', {
      p_session: session, p_autotune: true, p_strength: 0.5, p_preset: 'party', p_guide: true, p_allow_partial: true,
    }));
    assert.equal(await runOnce(), 0);
    const mix = await must(host.client.from('mixes').select('*').eq('session_id', session).single<Record<string, unknown>>());
    assert.equal(mix.duration_ms, 4000);
    assert.deepEqual(mix.credits, { [line.id]: ['Host'], [guestLine.id]: ['Gast'] });
    assert.ok(String(mix.wav_path).startsWith(`${group}/${session}/`));
    const wav = Buffer.from(await (await must(host.client.storage.from('mixes').download(String(mix.wav_path)))).arrayBuffer());
    assert.equal(wav.length, 68 + 6 * 4 * 48000, 'stereo 24-bit, as long as the song');
    const mp3 = Buffer.from(await (await must(host.client.storage.from('mixes').download(String(mix.mp3_path)))).arrayBuffer());
    assert.ok(mp3.length > 10000);
    // Each singer's voice beside the mix, as long as it, readable by the band.
    const voices = mix.voices as { user_id: string; path: string }[];
    assert.deepEqual(voices.map((v) => v.user_id).sort(), [host.id, guest.id].sort());
    for (const voice of voices) {
      assert.equal(voice.path, `${path.posix.dirname(String(mix.wav_path))}/${OBJECT_PATHS.voice(voice.user_id)}`);
      const bytes = await (await must(guest.client.storage.from('mixes').download(voice.path))).arrayBuffer();
      assert.equal(bytes.byteLength, 68 + 8 * 4 * 48000, 'stereo float from song start, as long as the mix');
    }
    const { status } = await must(host.client.from('sessions').select('status').eq('id', session).single<{ status: string }>());
    assert.equal(status, 'done');
  });

  test('a corrupt upload fails with the German text and leaves no stems', async () => {
    const junk = Buffer.from(Array.from({ length: 5000 }, (_, i) => (i * 7919) % 251));
    const id = await upload(junk);
    assert.equal(await runOnce(), 0);
    const row = await songRow(id);
    assert.equal(row.status, 'failed');
    assert.equal(row.error_message, 'Audioformat nicht lesbar.');
    assert.equal(row.error_code, 'job.processing', 'a failure told in the decoder\'s own words');
    for (const name of ['instrumental.wav', 'vocals.wav', 'waveform.json']) {
      const { error } = await host.client.storage.from('stems').download(`${group}/${id}/${name}`);
      assert.ok(error, `no ${name} under its final name`);
    }
  });

  test('two workers never take the same job', async () => {
    const ids = [await upload(song(1)), await upload(song(2))];
    const codes = await Promise.all([runOnce(), runOnce()]);
    assert.deepEqual(codes, [0, 0]);
    for (const id of ids) assert.equal((await songRow(id)).status, 'ready');
  });

  test('a killed worker leaves its job to the queue and another worker finishes it', async () => {
    const worker = pageClient(service.url, service.ctx.keys.serviceRoleKey);
    track(worker);
    const id = await upload(song(3, 60));
    const child = spawn(WORKER, ['--service', service.url, '--key-file', keyFile], { stdio: 'inherit' });
    // Killed as soon as it has claimed the job (a minute of song takes it a few seconds).
    for (let i = 0; i < 200; i++) {
      const job = await must(worker.from('jobs').select('status').eq('song_id', id).maybeSingle<{ status: string }>()).catch(() => null);
      if (job?.status === 'running') break;
      await new Promise((r) => setTimeout(r, 25));
    }
    child.kill('SIGKILL');
    await new Promise((r) => child.on('exit', r));
    assert.equal((await songRow(id)).status, 'processing');
    // Once its lease has run out the queue hands the job out again.
    await service.ctx.db.transaction(null, (tx) =>
      tx.query(`update public.jobs set lease_until = now() - interval '1 second' where song_id = $1`, [id]));
    assert.equal(await runOnce(), 0);
    assert.equal((await songRow(id)).status, 'ready');
  });
});
