// The operator's limits: the largest song and take, and the band's quota, as the page's
// resumable uploader meets them (413, which it shows as "over the upload limit").
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import type { RunningService } from '../service.js';
import { MB } from '../settings.js';
import { BACKENDS } from '../testing/backends.js';
import { closeClients, makeBand, must, registerSong, registerTake, type Band } from '../testing/band.js';
import { startPostgres, startTestService, type PgServer } from '../testing/services.js';
import { MemoryUrlStorage, startUpload, statusOf } from '../testing/tus.js';

for (const backend of BACKENDS) {
  describe(`storage limits (${backend})`, () => {
    let service: RunningService & { dataDir: string };
    let pg: PgServer | undefined;
    let band: Band;
    before(async () => {
      if (backend === 'pg') pg = await startPostgres();
      service = await startTestService({ databaseUrl: pg?.url, storage: { maxSongMb: 1, maxTakeMb: 1, bandQuotaMb: 2 } });
      band = await makeBand(service);
    });
    after(async () => {
      await closeClients();
      await service.stop();
      await pg?.stop();
    });

    /** The HTTP status a member's resumable upload ends with (200 when it arrived). */
    async function upload(bucket: string, path: string, bytes: number): Promise<number> {
      const running = await startUpload({
        baseUrl: service.url, anonKey: service.ctx.keys.anonKey, client: band.host.client, bucket, path,
        data: randomBytes(bytes), fingerprintId: path, urlStorage: new MemoryUrlStorage(), retryDelays: [],
      });
      return running.completion.then(() => 200, statusOf);
    }

    test('songs and takes beyond their limit are refused before any byte is stored', async () => {
      const song = await registerSong(band.host, band.group, MB + 1, '1'.repeat(64));
      assert.equal(await upload('songs', song.original_path, MB + 1), 413);
      const take = await registerTake(band.host, band.session, band.hostLine, 349_503); // 1 MiB + 1 byte
      assert.equal(await upload('takes', take.path, take.bytes), 413);
      const fits = await registerTake(band.host, band.session, band.hostLine, 349_502); // 1 MiB - 2 bytes
      assert.equal(await upload('takes', fits.path, fits.bytes), 200);
    });

    test('a full band refuses the next take; the worker still writes its results', async () => {
      // What the band stores so far (its song, the take of the case before).
      const { rows } = await service.ctx.db.transaction(null, (tx) =>
        tx.query<{ used: string }>("select coalesce(sum((metadata->>'size')::bigint), 0)::text as used from storage.objects where name like $1", [`${band.group}/%`]));
      const used = Number(rows[0]!.used);
      const room = 2 * MB - used;
      const first = await registerTake(band.host, band.session, band.hostLine, Math.floor((room - 68) / 3));
      assert.equal(await upload('takes', first.path, first.bytes), 200, 'exactly up to the quota');
      const next = await registerTake(band.host, band.session, band.hostLine, 10);
      assert.equal(await upload('takes', next.path, next.bytes), 413);
      const { error } = await band.worker.storage.from('stems').upload(`${band.group}/${band.song}/extra.wav`, randomBytes(MB), { contentType: 'audio/wav' });
      assert.equal(error, null);
      // Another band is not held to this band's use.
      const otherData = randomBytes(10);
      const other = await registerSong(band.outsider, band.otherBand, 10, createHash('sha256').update(otherData).digest('hex'));
      const running = await startUpload({
        baseUrl: service.url, anonKey: service.ctx.keys.anonKey, client: band.outsider.client, bucket: 'songs', path: other.original_path,
        data: otherData, fingerprintId: 'other', urlStorage: new MemoryUrlStorage(), retryDelays: [],
      });
      await running.completion;
      await must(band.outsider.client.rpc('complete_song_upload', { p_song: other.id }));
    });

    test("a cancelled song's unfinished upload is removed at the next sweep (at start)", async () => {
      const song = await registerSong(band.outsider, band.otherBand, 1000, randomBytes(32).toString('hex'));
      const token = (await band.outsider.client.auth.getSession()).data.session!.access_token;
      const headers = { 'tus-resumable': '1.0.0', apikey: service.ctx.keys.anonKey, authorization: `Bearer ${token}` };
      const created = await fetch(`${service.url}/storage/v1/upload/resumable`, {
        method: 'POST',
        headers: {
          ...headers, 'upload-length': '1000',
          'upload-metadata': `bucketName ${Buffer.from('songs').toString('base64')},objectName ${Buffer.from(song.original_path).toString('base64')}`,
        },
      });
      assert.equal(created.status, 201);
      const address = `${service.url}${new URL(created.headers.get('location')!).pathname}`;
      const id = address.split('/').at(-1)!;
      await must(band.outsider.client.rpc('cancel_song_upload', { p_song: song.id }));

      const port = Number(new URL(service.url).port);
      await service.stop();
      service = await startTestService({ dataDir: service.dataDir, port, databaseUrl: pg?.url, storage: { maxSongMb: 1, maxTakeMb: 1, bandQuotaMb: 2 } });
      assert.equal((await fetch(address, { method: 'HEAD', headers })).status, 404);
      const left = await readdir(path.join(service.dataDir, 'storage', 'uploads'));
      assert.deepEqual(left.filter((name) => name.startsWith(id)), []);
    });

    test('unfinished uploads count toward the quota, also when started in parallel', async () => {
      // The other band (its own quota): three songs of which two fit, their uploads only begun.
      const { rows } = await service.ctx.db.transaction(null, (tx) =>
        tx.query<{ used: string }>("select coalesce(sum((metadata->>'size')::bigint), 0)::text as used from storage.objects where name like $1", [`${band.otherBand}/%`]));
      const room = 2 * MB - Number(rows[0]!.used);
      const size = Math.floor(room / 2);
      const songs = [];
      for (let i = 0; i < 3; i++) {
        const song = await registerSong(band.outsider, band.otherBand, size, randomBytes(32).toString('hex'));
        songs.push({ path: song.original_path, bytes: size });
      }
      const token = (await band.outsider.client.auth.getSession()).data.session!.access_token;
      const begin = (take: { path: string; bytes: number }) => fetch(`${service.url}/storage/v1/upload/resumable`, {
        method: 'POST',
        headers: {
          'tus-resumable': '1.0.0', 'upload-length': String(take.bytes), apikey: service.ctx.keys.anonKey, authorization: `Bearer ${token}`,
          'upload-metadata': `bucketName ${Buffer.from('songs').toString('base64')},objectName ${Buffer.from(take.path).toString('base64')}`,
        },
      }).then((response) => response.status);
      const statuses = await Promise.all(songs.map(begin));
      assert.equal(statuses.filter((status) => status === 201).length, 2, `statuses ${statuses}`);
      assert.equal(statuses.filter((status) => status === 413).length, 1);
    });
  });
}
