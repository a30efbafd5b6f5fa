import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { DIGEST_SLICE_BYTES, fileDigest } from './digest';

const pattern = (size: number) => new Uint8Array(size).map((_, i) => (i * 31 + 7) & 0xff);
const reference = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

describe('fileDigest', () => {
  it('equals the one-shot SHA-256 across slice boundaries', async () => {
    for (const size of [0, 1, DIGEST_SLICE_BYTES, DIGEST_SLICE_BYTES * 2 + 3]) {
      const bytes = pattern(size);
      expect(await fileDigest(new Blob([bytes]))).toBe(reference(bytes));
    }
  });

  it('stops with the reason of an aborted signal', async () => {
    const controller = new AbortController();
    controller.abort(new Error('Upload pausiert.'));
    await expect(fileDigest(new Blob([new Uint8Array(10)]), controller.signal)).rejects.toThrow('Upload pausiert.');
  });
});
