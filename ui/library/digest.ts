// The SHA-256 digest of a song file, computed slice by slice, so that even a 250 MB file is
// never held in memory as a whole (the page's Web Crypto hashes whole buffers only). The
// window's content policy grants no 'wasm-unsafe-eval', so the hash is plain JavaScript.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

export const DIGEST_SLICE_BYTES = 4 * 1024 * 1024;

/**
 * 64 lower-case hexadecimal digits. Between slices the abort signal is checked; an aborted
 * digest rejects with the signal's reason.
 */
export async function fileDigest(file: Blob, signal?: AbortSignal): Promise<string> {
  const hash = sha256.create();
  for (let offset = 0; offset < file.size; offset += DIGEST_SLICE_BYTES) {
    signal?.throwIfAborted();
    const slice = await file.slice(offset, offset + DIGEST_SLICE_BYTES).arrayBuffer();
    hash.update(new Uint8Array(slice));
  }
  signal?.throwIfAborted();
  return bytesToHex(hash.digest());
}
