// Upload bodies written straight to their file, and the running digest the resumable store
// keeps of a song: exact bytes at the right place, the size limit, and a digest that is only
// answered when every byte of the file passed through it in order.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { after, describe, test } from 'node:test';
import { Upload } from '@tus/server';
import { tempDir } from '../testing/services.js';
import { writeBodyToFile } from './body_file.js';
import { UploadFileStore } from './tus.js';

const sha256 = (data: Buffer) => createHash('sha256').update(data).digest('hex');
const dir = tempDir('lyrafold-body-');
after(() => rmSync(dir, { recursive: true, force: true }));

/** The data as a body of many uneven chunks, failing after `failAfter` of them when given. */
function bodyOf(data: Buffer, failAfter?: number): Readable {
  const chunks: Buffer[] = [];
  for (let at = 0, i = 0; at < data.length; i++) {
    const size = 1 + ((i * 7919) % 70_000);
    chunks.push(data.subarray(at, at + size));
    at += size;
  }
  return Readable.from((function* () {
    for (const [i, chunk] of chunks.entries()) {
      if (i === failAfter) throw new Error('connection lost');
      yield chunk;
    }
  })());
}

describe('writing a body to a file', () => {
  test('many uneven chunks land byte-exact from the given position, counted and hashed', async () => {
    const file = path.join(dir, 'continued');
    writeFileSync(file, 'HEAD');
    const data = randomBytes(3_000_000);
    const hash = createHash('sha256');
    assert.equal(await writeBodyToFile(bodyOf(data), file, { flags: 'r+', position: 4, hash }), data.length);
    assert.ok(readFileSync(file).equals(Buffer.concat([Buffer.from('HEAD'), data])));
    assert.equal(hash.digest('hex'), sha256(data));
  });

  test('a body past the limit is refused with the given error, never more than the limit on disk', async () => {
    const file = path.join(dir, 'limited');
    const tooLarge = new Error('zu groß');
    await assert.rejects(writeBodyToFile(bodyOf(randomBytes(1_000_000)), file, { flags: 'wx', limit: 999_999, tooLarge: () => tooLarge }), tooLarge);
    assert.ok(readFileSync(file).length <= 999_999);
    assert.equal(await writeBodyToFile(bodyOf(randomBytes(1000)), path.join(dir, 'exact'), { flags: 'wx', limit: 1000 }), 1000);
  });
});

describe('the running digest of a resumable song upload', () => {
  const data = randomBytes(2_500_000);
  const parts = [data.subarray(0, 1_000_000), data.subarray(1_000_000, 1_700_000), data.subarray(1_700_000)];

  async function created(store: UploadFileStore, bucketName = 'songs'): Promise<Upload> {
    const upload = new Upload({ id: randomBytes(16).toString('hex'), size: data.length, offset: 0, metadata: { bucketName, objectName: 'b/s/original.wav' } });
    return store.create(upload);
  }

  test('requests arriving in order give the file\'s digest, once', async () => {
    const store = new UploadFileStore(dir);
    const upload = await created(store);
    let offset = 0;
    for (const part of parts) offset = await store.write(bodyOf(part), upload.id, offset);
    assert.equal(offset, data.length);
    assert.equal(store.takeDigest(upload.id, data.length), sha256(data));
    assert.equal(store.takeDigest(upload.id, data.length), undefined);
  });

  // Each case leaves the whole file in place but some bytes unseen by the digest: the finish
  // must then read the file itself.
  const unseen: [string, (store: UploadFileStore) => Promise<{ id: string; store: UploadFileStore }>][] = [
    ['a request that broke off part way', async (store) => {
      const upload = await created(store);
      await assert.rejects(store.write(bodyOf(parts[0]!, 3), upload.id, 0));
      const kept = readFileSync(path.join(dir, upload.id)).length;
      assert.ok(kept > 0 && kept < parts[0]!.length, `${kept} bytes kept of the broken request`);
      await store.write(bodyOf(data.subarray(kept)), upload.id, kept);
      return { id: upload.id, store };
    }],
    ['a restart between requests', async (store) => {
      const upload = await created(store);
      await store.write(bodyOf(parts[0]!), upload.id, 0);
      const restarted = new UploadFileStore(dir);
      await restarted.write(bodyOf(data.subarray(parts[0]!.length)), upload.id, parts[0]!.length);
      return { id: upload.id, store: restarted };
    }],
    ['an upload into another bucket than songs', async (store) => {
      const upload = await created(store, 'takes');
      await store.write(bodyOf(data), upload.id, 0);
      return { id: upload.id, store };
    }],
  ];
  for (const [name, scenario] of unseen) {
    test(`no digest after ${name}`, async () => {
      const { id, store } = await scenario(new UploadFileStore(dir));
      assert.ok(readFileSync(path.join(dir, id)).equals(data));
      assert.equal(store.takeDigest(id, data.length), undefined);
    });
  }
});
