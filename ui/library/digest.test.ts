import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { DIGEST_BUFFER_BYTES, fileDigest } from './digest';

const pattern = (size: number) => new Uint8Array(size).map((_, i) => (i * 31 + 7) & 0xff);
const reference = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

describe('fileDigest', () => {
  // A file whose stream is not a byte stream, as in browsers without readable byte streams.
  const plainStream = (bytes: Uint8Array<ArrayBuffer>) => {
    const blob = new Blob([bytes]);
    blob.stream = () => new Response(bytes).body!.pipeThrough(new TransformStream());
    return blob;
  };

  it.each([
    ['read as a byte stream', (bytes: Uint8Array<ArrayBuffer>) => new Blob([bytes])],
    ['read in slices where the stream is not a byte stream', plainStream],
  ])('equals the one-shot SHA-256 across buffer boundaries, %s', async (_, file) => {
    for (const size of [0, 1, DIGEST_BUFFER_BYTES, DIGEST_BUFFER_BYTES * 2 + 3]) {
      const bytes = pattern(size);
      expect(await fileDigest(file(bytes))).toBe(reference(bytes));
    }
  });

  it('stops with the reason of an aborted signal', async () => {
    const controller = new AbortController();
    controller.abort(new Error('Upload pausiert.'));
    await expect(fileDigest(new Blob([new Uint8Array(10)]), controller.signal)).rejects.toThrow('Upload pausiert.');
  });
});
