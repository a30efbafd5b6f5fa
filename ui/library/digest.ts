// The SHA-256 digest of a song file, computed slice by slice, so that even a 250 MB file is
// never held in memory as a whole (the page's Web Crypto hashes whole buffers only). The
// window's content policy grants no 'wasm-unsafe-eval', so the hash is plain JavaScript.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

export const DIGEST_SLICE_BYTES = 4 * 1024 * 1024;

/**
 * 64 lower-case hexadecimal digits. The next slice is read while the current one is hashed, so
 * reading the file and hashing overlap; at most two slices are held at once. Between slices the
 * abort signal is checked; an aborted digest rejects with the signal's reason.
 */
export async function fileDigest(file: Blob, signal?: AbortSignal): Promise<string> {
  const hash = sha256.create();
  const read = (offset: number) => (offset < file.size ? file.slice(offset, offset + DIGEST_SLICE_BYTES).arrayBuffer() : null);
  let next = read(0);
  try {
    for (let offset = 0; next; offset += DIGEST_SLICE_BYTES) {
      signal?.throwIfAborted();
      const slice = await next;
      next = read(offset + DIGEST_SLICE_BYTES);
      hash.update(new Uint8Array(slice));
    }
  } finally {
    // A read still under way when the digest stops is no longer wanted.
    void next?.catch(() => undefined);
  }
  signal?.throwIfAborted();
  return bytesToHex(hash.digest());
}
