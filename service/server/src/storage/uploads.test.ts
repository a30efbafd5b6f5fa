// What a member's upload may leave behind and what a download sends: a cancelled song takes its
// files with it, one unfinished upload per object, the uploader keeps their song, the bytes must
// have the registered digest, objects are served with a safe type, and signed links are short.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { before, test } from 'node:test';
import { eachBackend } from '../testing/backends.js';
import { makeBand, must, registerSong, registerTake, type Band, type Member } from '../testing/band.js';
import { MAX_SIGNED_SECONDS } from './routes.js';
import { ObjectStore, ORPHAN_GRACE_MS } from './objects.js';

const sha256 = (data: Buffer) => createHash('sha256').update(data).digest('hex');
const b64 = (text: string) => Buffer.from(text).toString('base64');

eachBackend('member uploads', (service) => {
  let band: Band;
  before(async () => {
    band = await makeBand(service());
  });

  const tokenOf = async (member: Member) => (await member.client.auth.getSession()).data.session!.access_token;

  /** A raw resumable creation, with the whole file in it when `data` is given. */
  async function createUpload(member: Member, bucket: string, name: string, size: number, options: { data?: Buffer; contentType?: string } = {}) {
    const metadata = `bucketName ${b64(bucket)},objectName ${b64(name)},contentType ${b64(options.contentType ?? 'audio/wav')}`;
    const response = await fetch(`${service().url}/storage/v1/upload/resumable`, {
      method: 'POST',
      headers: {
        'tus-resumable': '1.0.0', 'upload-length': String(size), 'upload-metadata': metadata,
        apikey: service().ctx.keys.anonKey, authorization: `Bearer ${await tokenOf(member)}`,
        ...(options.data ? { 'content-type': 'application/offset+octet-stream' } : {}),
      },
      body: options.data ? new Uint8Array(options.data) : undefined,
    });
    await response.arrayBuffer();
    return { status: response.status, location: response.headers.get('location') };
  }

  async function headStatus(member: Member, location: string): Promise<number> {
    const response = await fetch(location, {
      method: 'HEAD', headers: { 'tus-resumable': '1.0.0', apikey: service().ctx.keys.anonKey, authorization: `Bearer ${await tokenOf(member)}` },
    });
    return response.status;
  }

  async function objectIds(bucket: string, names: string[]): Promise<string[]> {
    const { rows } = await service().ctx.db.transaction(null, (tx) =>
      tx.query<{ id: string }>('select id::text as id from storage.objects where bucket_id = $1 and name = any($2::text[])', [bucket, names]));
    return rows.map((row) => row.id);
  }

  async function songRow(id: string) {
    const { rows } = await service().ctx.db.transaction(null, (tx) =>
      tx.query<{ uploaded_by: string; status: string; error_message: string | null; upload_complete: string }>(
        'select uploaded_by::text, status, error_message, upload_complete::text from public.songs where id = $1', [id]));
    return rows[0];
  }

  test('cancelling a song upload removes its stored file and lyrics, rows and files', async () => {
    const data = randomBytes(2000);
    const song = await registerSong(band.host, band.group, data.length, sha256(data));
    const lyrics = song.original_path.replace(/[^/]*$/, 'lyrics.txt');
    await must(band.host.client.storage.from('songs').upload(lyrics, Buffer.from('Zeile'), { contentType: 'text/plain;charset=utf-8' }));
    assert.equal((await createUpload(band.host, 'songs', song.original_path, data.length, { data })).status, 201);
    const ids = await objectIds('songs', [song.original_path, lyrics]);
    assert.equal(ids.length, 2);

    await must(band.host.client.rpc('cancel_song_upload', { p_song: song.id }));
    assert.deepEqual(await objectIds('songs', [song.original_path, lyrics]), [], 'no object rows left');

    // The files of the removed rows go with the next sweep; files with rows stay.
    const store = new ObjectStore(service().ctx.db, path.join(service().ctx.dataDir, 'storage'));
    const before = await readdir(store.objectsDir);
    assert.ok(ids.every((id) => before.includes(id)));
    await store.sweepOrphans(Date.now() + ORPHAN_GRACE_MS + 60_000);
    const after = await readdir(store.objectsDir);
    assert.deepEqual(ids.filter((id) => after.includes(id)), []);
    assert.equal(after.length, before.length - 2, 'every other object kept');
  });

  test('one unfinished upload per object: a new one replaces those before', async () => {
    const take = await registerTake(band.host, band.session, band.hostLine, 1000);
    const created = await Promise.all(Array.from({ length: 6 }, () => createUpload(band.host, 'takes', take.path, take.bytes)));
    assert.deepEqual(created.map((c) => c.status), Array(6).fill(201));
    const live = [];
    for (const { location } of created) live.push(await headStatus(band.host, location!));
    assert.equal(live.filter((status) => status === 200).length, 1, `statuses ${live}`);
    assert.equal(live.filter((status) => status === 404).length, 5);

    // The one left finishes; the object is whole.
    const last = created[live.indexOf(200)]!.location!;
    const data = randomBytes(take.bytes);
    const patch = await fetch(last, {
      method: 'PATCH',
      headers: {
        'tus-resumable': '1.0.0', 'upload-offset': '0', 'content-type': 'application/offset+octet-stream',
        apikey: service().ctx.keys.anonKey, authorization: `Bearer ${await tokenOf(band.host)}`,
      },
      body: new Uint8Array(data),
    });
    assert.equal(patch.status, 204);
    const stored = await must(band.host.client.storage.from('takes').download(take.path));
    assert.equal(sha256(Buffer.from(await stored.arrayBuffer())), sha256(data));
  });

  test('an unfinished song stays its uploader\'s while they are in the band', async () => {
    const data = randomBytes(100);
    const song = await registerSong(band.host, band.group, data.length, sha256(data));
    const again = await band.guest.client.rpc('register_song', {
      p_group: band.group, p_title: 'Lied', p_artist: 'Band', p_extension: 'wav', p_size: data.length, p_digest: sha256(data), p_language: 'de',
    });
    assert.equal(again.error?.message, 'Diesen Song lädt gerade ein anderes Bandmitglied hoch.');
    assert.equal((await songRow(song.id))!.uploaded_by, band.host.id);
    assert.equal((await createUpload(band.guest, 'songs', song.original_path, data.length, { data })).status, 403);
    // The uploader registering again resumes the same song.
    assert.equal((await registerSong(band.host, band.group, data.length, sha256(data))).id, song.id);
  });

  test('a song file without its registered digest fails the song; the right file then completes it', async () => {
    const right = randomBytes(5000);
    const wrong = Buffer.from(right);
    wrong[4999] = wrong[4999]! ^ 1;
    const song = await registerSong(band.host, band.group, right.length, sha256(right));
    assert.equal((await createUpload(band.host, 'songs', song.original_path, wrong.length, { data: wrong })).status, 422);
    const failed = await songRow(song.id);
    assert.equal(failed!.status, 'failed');
    assert.equal(failed!.error_message, 'Die hochgeladene Datei passt nicht zur angemeldeten Prüfsumme. Bitte den Upload verwerfen und die Datei erneut hochladen.');
    assert.deepEqual(await objectIds('songs', [song.original_path]), [], 'the wrong file is not stored');
    const plain = await band.host.client.storage.from('songs').upload(song.original_path, wrong, { contentType: 'audio/wav' });
    assert.equal(plain.error?.message, failed!.error_message, 'a plain upload is held to the digest too');
    const complete = await band.host.client.rpc('complete_song_upload', { p_song: song.id });
    assert.equal(complete.error?.message, 'Die Datei ist noch nicht vollständig hochgeladen.');
    const retry = await band.host.client.rpc('retry_song', { p_song: song.id });
    assert.equal(retry.error?.message, 'Die Datei ist noch nicht vollständig hochgeladen.');

    assert.equal((await createUpload(band.host, 'songs', song.original_path, right.length, { data: right })).status, 201);
    await must(band.host.client.rpc('complete_song_upload', { p_song: song.id }));
    const done = await songRow(song.id);
    assert.deepEqual([done!.status, done!.error_message, done!.upload_complete], ['uploaded', null, 'true']);
  });

  test('objects are served with a safe type: nosniff, audio inline, everything else an attachment', async () => {
    const data = randomBytes(64);
    const song = await registerSong(band.host, band.group, data.length, sha256(data));
    const lyrics = song.original_path.replace(/[^/]*$/, 'lyrics.txt');
    const html = Buffer.from('<script>alert(1)</script>');
    await must(band.host.client.storage.from('songs').upload(lyrics, html, { contentType: 'text/html' }));
    assert.equal((await createUpload(band.host, 'songs', song.original_path, data.length, { data, contentType: 'audio/mpeg' })).status, 201);
    const chartPath = `${band.group}/${band.song}/served.json`;
    await must(band.worker.storage.from('charts').upload(chartPath, Buffer.from('{}'), { contentType: 'application/json' }));

    const cases: [string, string, string, string | null][] = [
      ['songs', lyrics, 'application/octet-stream', 'attachment; filename="lyrics.txt"'],
      ['songs', song.original_path, 'audio/mpeg', null],
      ['charts', chartPath, 'application/json; charset=utf-8', 'attachment; filename="served.json"'],
    ];
    for (const [bucket, name, type, disposition] of cases) {
      const { signedUrl } = await must(band.guest.client.storage.from(bucket).createSignedUrl(name, 300));
      const answer = await fetch(signedUrl);
      await answer.arrayBuffer();
      assert.equal(answer.status, 200, name);
      assert.equal(answer.headers.get('content-type'), type, name);
      assert.equal(answer.headers.get('x-content-type-options'), 'nosniff', name);
      assert.equal(answer.headers.get('content-disposition'), disposition, name);
    }
  });

  test('content types with control characters are refused, so every read of the object keeps working', async () => {
    const take = await registerTake(band.host, band.session, band.hostLine, 100);
    const data = randomBytes(take.bytes);
    for (const type of ['audio/wav\r\nx-injected: 1', 'audio/wav\u0000', 'audio/wav\n']) {
      assert.equal((await createUpload(band.host, 'takes', take.path, take.bytes, { data, contentType: type })).status, 400, JSON.stringify(type));
    }
    assert.deepEqual(await objectIds('takes', [take.path]), []);
    assert.equal((await createUpload(band.host, 'takes', take.path, take.bytes, { data, contentType: 'audio/wav; codecs=1' })).status, 201);
    const read = await must(band.host.client.storage.from('takes').download(take.path));
    assert.equal(sha256(Buffer.from(await read.arrayBuffer())), sha256(data));
  });

  test('signed links live at most an hour', async () => {
    const stem = `${band.group}/${band.song}/cap.wav`;
    await must(band.worker.storage.from('stems').upload(stem, randomBytes(10), { contentType: 'audio/wav' }));
    for (const seconds of [300, MAX_SIGNED_SECONDS]) {
      assert.ok((await must(band.guest.client.storage.from('stems').createSignedUrl(stem, seconds))).signedUrl, String(seconds));
    }
    for (const seconds of [MAX_SIGNED_SECONDS + 1, 315_360_000, 1e20]) {
      const refused = await band.guest.client.storage.from('stems').createSignedUrl(stem, seconds);
      assert.equal(refused.error?.message, `Ein signierter Link gilt höchstens ${MAX_SIGNED_SECONDS} Sekunden (expiresIn).`, String(seconds));
    }
  });
});
