// Writing an upload's body into a file with as little in between as Node allows: the body's
// chunks go straight to the file, those that arrived while the last write was under way
// together in one writev, counted against a size limit and fed to a running digest on the way.
import type { Hash } from 'node:crypto';
import { open } from 'node:fs/promises';
import { Writable, type Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';

/** How far the body may run ahead of the disk; what arrives meanwhile becomes the next writev. */
const AHEAD_BYTES = 4 * 1024 * 1024;

export interface BodyFile {
  /** `wx`: a new file; `r+`: an existing one, written from `position` on. */
  flags: 'wx' | 'r+';
  position?: number;
  mode?: number;
  /** More bytes than `limit` fail the write with `tooLarge()`; those before stay written. */
  limit?: number;
  tooLarge?: () => Error;
  /** Fed every byte written, in the file's order. */
  hash?: Hash;
}

/** Writes the body into the file; answers the number of bytes written. */
export async function writeBodyToFile(body: Readable, file: string, options: BodyFile): Promise<number> {
  const handle = await open(file, options.flags, options.mode);
  let position = options.position ?? 0;
  let written = 0;

  const writeAll = async (buffers: Buffer[]) => {
    const length = buffers.reduce((sum, buffer) => sum + buffer.length, 0);
    if (options.limit !== undefined && written + length > options.limit) throw (options.tooLarge ?? (() => new Error('body too large')))();
    const rest = [...buffers];
    while (rest.length > 0) {
      const { bytesWritten } = await handle.writev(rest, position);
      if (bytesWritten === 0) throw new Error(`no bytes written to ${file}`);
      position += bytesWritten;
      // A short write leaves the rest for the next round.
      let skip = bytesWritten;
      while (rest.length > 0 && skip >= rest[0]!.length) skip -= rest.shift()!.length;
      if (skip > 0) rest[0] = rest[0]!.subarray(skip);
    }
    for (const buffer of buffers) options.hash?.update(buffer);
    written += length;
  };

  const sink = new Writable({
    highWaterMark: AHEAD_BYTES,
    writev(chunks, done) {
      writeAll(chunks.map(({ chunk }) => chunk as Buffer)).then(() => done(), done);
    },
  });
  try {
    await pipeline(body, sink);
  } finally {
    await handle.close();
  }
  return written;
}
