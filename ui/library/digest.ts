// The SHA-256 digest of a song file, computed slice by slice, so that even a 250 MB file is
// never held in memory as a whole (the page's Web Crypto hashes whole buffers only). The hash
// runs in a worker of its own, so the page stays responsive while a long song is hashed; where
// no worker can be started it runs here, with the same result.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

export const DIGEST_SLICE_BYTES = 4 * 1024 * 1024;

/**
 * Hashes `file` on the calling thread. The next slice is read while the current one is hashed,
 * so reading and hashing overlap; at most two slices are held at once. Between slices the abort
 * signal is checked; an aborted digest rejects with the signal's reason.
 */
export async function hashFile(file: Blob, signal?: AbortSignal): Promise<string> {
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

/** What the digest worker answers: the digest, or the name and message of what failed. */
export type DigestAnswer = { digest: string } | { error: { name: string; message: string } };

/**
 * 64 lower-case hexadecimal digits, hashed in a worker; an aborted digest ends the worker and
 * rejects with the signal's reason.
 */
export async function fileDigest(file: Blob, signal?: AbortSignal): Promise<string> {
  signal?.throwIfAborted();
  if (typeof Worker === 'undefined') return hashFile(file, signal);
  let worker: Worker;
  try {
    worker = new Worker(new URL('./digest.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return hashFile(file, signal);
  }
  const answer = await new Promise<DigestAnswer | null>((resolve, reject) => {
    const abort = () => reject(signal?.reason);
    signal?.addEventListener('abort', abort, { once: true });
    worker.onmessage = (event: MessageEvent<DigestAnswer>) => resolve(event.data);
    // A worker that cannot be loaded reports an error before it answers.
    worker.onerror = (event) => {
      event.preventDefault();
      resolve(null);
    };
    worker.postMessage(file);
  }).finally(() => worker.terminate());
  if (answer === null) return hashFile(file, signal);
  // A failed read keeps its kind (e.g. NotReadableError) across the worker boundary.
  if ('error' in answer) throw new DOMException(answer.error.message, answer.error.name);
  return answer.digest;
}
