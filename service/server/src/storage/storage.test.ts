// Object storage through the page's own client library on both back ends: signed addresses
// with Range and their refusals, plain uploads and removal as the storage policies allow, and
// resumable uploads refused with the statuses the page turns into its texts.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { before, test } from 'node:test';
import { eachBackend } from '../testing/backends.js';
import { makeBand, must, registerSong, registerTake, type Band } from '../testing/band.js';
import { startCuttingProxy } from '../testing/proxy.js';
import { MemoryUrlStorage, startUpload, statusOf } from '../testing/tus.js';
import { sweepUploads, UPLOAD_LIFETIME_MS } from './tus.js';

eachBackend('storage', (service) => {
  let band: Band;
  // Over two of the download's read buffers, so they take turns and are read into again.
  const stem = randomBytes(2_600_000);
  let stemPath: string;
  before(async () => {
    band = await makeBand(service());
    stemPath = `${band.group}/${band.song}/instrumental.wav`;
    await must(band.worker.storage.from('stems').upload(stemPath, stem, { contentType: 'audio/wav' }));
  });

  test('a signed address streams the object without other credentials, whole and by range', async () => {
    const { signedUrl } = await must(band.guest.client.storage.from('stems').createSignedUrl(stemPath, 300));
    assert.ok(signedUrl.startsWith(`${service().url}/storage/v1/object/sign/stems/${stemPath}?token=`));

    const whole = await fetch(signedUrl);
    assert.equal(whole.status, 200);
    assert.equal(whole.headers.get('content-type'), 'audio/wav');
    assert.ok(Buffer.from(await whole.arrayBuffer()).equals(stem));

    const part = await fetch(signedUrl, { headers: { range: 'bytes=1000-1999' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get('content-range'), `bytes 1000-1999/${stem.length}`);
    assert.deepEqual(Buffer.from(await part.arrayBuffer()), stem.subarray(1000, 2000));
    const across = await fetch(signedUrl, { headers: { range: 'bytes=1000-2200000' } });
    assert.equal(across.headers.get('content-length'), '2199001');
    assert.ok(Buffer.from(await across.arrayBuffer()).equals(stem.subarray(1000, 2_200_001)));

    const outside = await fetch(signedUrl, { headers: { range: `bytes=${stem.length}-` } });
    assert.equal(outside.status, 416);
  });

  test('expired, altered and foreign tokens are refused with 400; other bands cannot sign', async () => {
    // The refusals use an address valid for a minute (a slow machine may need over a second for
    // them); the expiry is checked on one valid for a second.
    const { signedUrl: valid } = await must(band.host.client.storage.from('stems').createSignedUrl(stemPath, 60));
    const { signedUrl } = await must(band.host.client.storage.from('stems').createSignedUrl(stemPath, 1));
    const url = new URL(valid);
    const token = url.searchParams.get('token')!;
    const other = `${band.group}/${band.song}/vocals.wav`;
    const session = (await band.host.client.auth.getSession()).data.session!;
    const flipped = token.slice(0, -2) + (token.at(-2) === 'A' ? 'B' : 'A') + token.at(-1);
    const cases: [string, string, string][] = [
      ['altered signature', `${url.origin}${url.pathname}?token=${flipped}`, 'InvalidJWT'],
      ['another object', `${url.origin}/storage/v1/object/sign/stems/${other}?token=${token}`, 'InvalidSignature'],
      ['an access token', `${url.origin}${url.pathname}?token=${session.access_token}`, 'InvalidSignature'],
      ['no token', `${url.origin}${url.pathname}`, 'InvalidRequest'],
    ];
    for (const [what, address, code] of cases) {
      const response = await fetch(address);
      assert.equal(response.status, 400, what);
      assert.equal((await response.json()).code, code, what);
    }

    await new Promise((resolve) => setTimeout(resolve, 2100));
    const expired = await fetch(signedUrl);
    assert.equal(expired.status, 400);
    assert.deepEqual(await expired.json(), {
      statusCode: '400', code: 'InvalidJWT', error: 'InvalidJWT', message: '"exp" claim timestamp check failed',
    });

    const refused = await band.outsider.client.storage.from('stems').createSignedUrl(stemPath, 300);
    assert.equal(refused.error?.message, 'Object not found');
  });

  test('plain uploads: the worker writes, a second write needs upsert, members cannot write stems', async () => {
    const path = `${band.group}/${band.song}/chart.json`;
    const first = Buffer.from('{"a":1}');
    await must(band.worker.storage.from('charts').upload(path, first, { contentType: 'application/json' }));
    const again = await band.worker.storage.from('charts').upload(path, Buffer.from('{"a":2}'), { contentType: 'application/json' });
    assert.equal(again.error?.message, 'The resource already exists');
    const replaced = Buffer.from('{"a":3}');
    await must(band.worker.storage.from('charts').upload(path, replaced, { contentType: 'application/json', upsert: true }));
    const stored = await must(band.guest.client.storage.from('charts').download(path));
    assert.deepEqual(Buffer.from(await stored.arrayBuffer()), replaced);

    const member = await band.host.client.storage.from('stems').upload(`${band.group}/x/forged.wav`, Buffer.from('x'));
    assert.equal(member.error?.message, 'new row violates row-level security policy');
    const read = await band.outsider.client.storage.from('charts').download(path);
    assert.ok(read.error, 'an outsider reads nothing');
  });

  test('removal: an unfinished song by its uploader; nobody removes what the policies keep', async () => {
    const song = await registerSong(band.host, band.group, 3, '1'.repeat(64));
    await must(band.worker.storage.from('songs').upload(song.original_path, Buffer.from('abc')));
    assert.deepEqual(await must(band.guest.client.storage.from('songs').remove([song.original_path])), []);
    assert.deepEqual(await must(band.host.client.storage.from('stems').remove([stemPath])), []);
    assert.ok(await must(band.guest.client.storage.from('songs').createSignedUrl(song.original_path, 60)));

    const removed = await must(band.host.client.storage.from('songs').remove([song.original_path]));
    assert.deepEqual(removed.map((row) => row.name), [song.original_path]);
    const gone = await band.host.client.storage.from('songs').createSignedUrl(song.original_path, 60);
    assert.equal(gone.error?.message, 'Object not found');
  });

  test('resumable uploads refused with the status the page maps to its texts', async () => {
    const take = await registerTake(band.host, band.session, band.hostLine, 1000);
    const urlStorage = new MemoryUrlStorage();
    const attempt = async (client: Band['host']['client'], bucket: string, path: string, bytes: number) => {
      const running = await startUpload({
        baseUrl: service().url, anonKey: service().ctx.keys.anonKey, client, bucket, path,
        data: randomBytes(bytes), fingerprintId: crypto.randomUUID(), urlStorage, retryDelays: [],
      });
      return running.completion.then(() => 200, statusOf);
    };
    const cases: [string, Band['host']['client'], string, string, number, number][] = [
      ['a member of another band', band.outsider.client, 'takes', take.path, take.bytes, 403],
      ["another member's take", band.guest.client, 'takes', take.path, take.bytes, 403],
      ['a bucket members never write', band.host.client, 'stems', `${band.group}/x/y.wav`, 10, 403],
      ['beyond the registered size', band.host.client, 'takes', take.path, take.bytes + 1, 413],
    ];
    for (const [what, client, bucket, path, bytes, status] of cases) {
      assert.equal(await attempt(client, bucket, path, bytes), status, what);
    }
    const left = await band.host.client.storage.from('takes').createSignedUrl(take.path, 60);
    assert.equal(left.error?.message, 'Object not found', 'no refused upload left an object');

    // The registered take itself goes through, once; a second upload of it is a conflict.
    assert.equal(await attempt(band.host.client, 'takes', take.path, take.bytes), 200);
    assert.equal(await attempt(band.host.client, 'takes', take.path, take.bytes), 409);
    await must(band.host.client.rpc('complete_take_upload', { p_take: take.id }));
  });

  test('an upload is touched only by its creator, and only with a valid token', async () => {
    const take = await registerTake(band.guest, band.session, 'b', 2_400_000);
    const proxy = await startCuttingProxy(Number(new URL(service().url).port));
    proxy.cutAt = [6_500_000];
    const running = await startUpload({
      baseUrl: proxy.url, anonKey: service().ctx.keys.anonKey, client: band.guest.client, bucket: 'takes', path: take.path,
      data: randomBytes(take.bytes), fingerprintId: take.id, urlStorage: new MemoryUrlStorage(), retryDelays: [],
    });
    assert.equal(await running.completion.then(() => 200, statusOf), 0, 'the cut ends the upload without an answer');
    await proxy.close();
    const address = `${service().url}${new URL(running.upload.url!).pathname}`;
    const head = (token: string) => fetch(address, {
      method: 'HEAD', headers: { 'tus-resumable': '1.0.0', apikey: service().ctx.keys.anonKey, authorization: `Bearer ${token}` },
    });
    const hostToken = (await band.host.client.auth.getSession()).data.session!.access_token;
    assert.equal((await head(hostToken)).status, 403);
    assert.equal((await head('not.a.token')).status, 401);
    const guestToken = (await band.guest.client.auth.getSession()).data.session!.access_token;
    const own = await head(guestToken);
    assert.equal(own.status, 200);
    const offset = Number(own.headers.get('upload-offset'));
    assert.ok(offset >= 6_291_456 && offset < take.bytes, `stored ${offset} of ${take.bytes}`);
    const left = await band.guest.client.storage.from('takes').createSignedUrl(take.path, 60);
    assert.equal(left.error?.message, 'Object not found', 'a part of an upload is never an object');

    // Unfinished uploads lapse after a day.
    const uploads = path.join(service().ctx.dataDir, 'storage', 'uploads');
    await sweepUploads(uploads, Date.now() + UPLOAD_LIFETIME_MS - 60_000);
    assert.equal((await head(guestToken)).status, 200, 'kept before its time');
    await sweepUploads(uploads, Date.now() + UPLOAD_LIFETIME_MS + 60_000);
    assert.equal((await head(guestToken)).status, 404);
  });
});
