// The SHA-256 digest of a song file, computed piece by piece, so that even a 250 MB file is
// never held in memory as a whole (the page's Web Crypto hashes whole buffers only). The hash
// runs in a worker of its own, so the page stays responsive while a long song is hashed; where
// no worker can be started it runs here, with the same result.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

/** The one buffer the file is read into, piece after piece. */
export const DIGEST_BUFFER_BYTES = 4 * 1024 * 1024;

/**
 * Hashes `file` on the calling thread. The file is read as a byte stream into one reused
 * buffer: in Chromium that reads about four times as fast as `slice().arrayBuffer()` per piece,
 * whose cost bounded the digest even with the next read overlapping the hash. A browser whose
 * file streams are not byte streams reads slices instead. Between reads the abort signal is
 * checked; an aborted digest stops reading and rejects with the signal's reason.
 */
export async function hashFile(file: Blob, signal?: AbortSignal): Promise<string> {
  const hash = sha256.create();
  const reader = byteReader(file);
  await (reader ? hashStream(reader, hash, signal) : hashSlices(file, hash, signal));
  signal?.throwIfAborted();
  return bytesToHex(hash.digest());
}

type Hash = ReturnType<typeof sha256.create>;

function byteReader(file: Blob): ReadableStreamBYOBReader | null {
  try {
    return file.stream().getReader({ mode: 'byob' });
  } catch {
    return null;
  }
}

async function hashStream(reader: ReadableStreamBYOBReader, hash: Hash, signal?: AbortSignal): Promise<void> {
  let buffer = new ArrayBuffer(DIGEST_BUFFER_BYTES);
  try {
    for (;;) {
      signal?.throwIfAborted();
      const { done, value } = await reader.read(new Uint8Array(buffer));
      if (done) return;
      hash.update(value);
      buffer = value.buffer;
    }
  } catch (failure) {
    void reader.cancel().catch(() => undefined);
    throw failure;
  }
}

/** The next slice is read while the current one is hashed; at most two slices are held at once. */
async function hashSlices(file: Blob, hash: Hash, signal?: AbortSignal): Promise<void> {
  const read = (offset: number) => (offset < file.size ? file.slice(offset, offset + DIGEST_BUFFER_BYTES).arrayBuffer() : null);
  let next = read(0);
  try {
    for (let offset = 0; next; offset += DIGEST_BUFFER_BYTES) {
      signal?.throwIfAborted();
      const slice = await next;
      next = read(offset + DIGEST_BUFFER_BYTES);
      hash.update(new Uint8Array(slice));
    }
  } finally {
    // A read still under way when the digest stops is no longer wanted.
    void next?.catch(() => undefined);
  }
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
