// The object store: one file per object below the data folder, named by its row's id, and the
// row in storage.objects. Every access to a row runs as the caller, so the storage policies
// of the migrations decide who may write, read and remove what. A file reaches its real name
// only when all of it is there, and its row commits only after that, so nothing half-written
// is ever readable.
import { randomBytes } from 'node:crypto';
import { createWriteStream } from 'node:fs';
import { mkdir, readdir, rename, rm, stat, unlink } from 'node:fs/promises';
import path from 'node:path';
import { Transform, type Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import type { Claims, Database, Queryable } from '../db/database.js';
import { DEFAULT_TAKE_MB, MB } from '../settings.js';
import { fromStorageDatabaseError, storageErrors } from './errors.js';
import { DEFAULT_STORAGE_LIMITS, MEMBER_BUCKETS, type StorageLimits } from './limits.js';

/** Largest object outside the songs and takes buckets (stems, charts and mixes written by the worker). */
export const DEFAULT_OBJECT_LIMIT = DEFAULT_TAKE_MB * MB;

/** Object names: the characters a hosted project accepts, no empty, `.` or `..` segments. */
const NAME = /^[\w/!\-.*'() &$@=;:+,?]+$/u;

export function checkName(name: string): void {
  if (!NAME.test(name) || name.split('/').some((segment) => segment === '' || segment === '.' || segment === '..')) {
    throw storageErrors.invalidKey(name);
  }
}

export interface ObjectRow {
  id: string;
  bucket_id: string;
  name: string;
  metadata: ObjectMetadata | null;
}

export interface ObjectMetadata {
  size: number;
  mimetype: string;
  cacheControl: string;
  eTag: string;
  lastModified: string;
  contentLength: number;
  httpStatusCode: number;
}

export interface WriteRequest {
  bucket: string;
  name: string;
  /** Replace an existing object (the caller needs the right to update it). */
  upsert: boolean;
  contentType: string;
  cacheControl: string;
}

const ROLLBACK = Symbol('rollback');

export class ObjectStore {
  readonly objectsDir: string;
  readonly tempDir: string;
  /** Unfinished resumable uploads (the tus file store's folder). */
  readonly uploadsDir: string;

  constructor(
    private readonly db: Database,
    root: string,
    readonly limits: StorageLimits = DEFAULT_STORAGE_LIMITS,
  ) {
    this.objectsDir = path.join(root, 'objects');
    this.tempDir = path.join(root, 'tmp');
    this.uploadsDir = path.join(root, 'uploads');
  }

  /** Makes the folders (owner only) and drops temporary files a crash left behind. */
  async open(): Promise<void> {
    for (const dir of [this.objectsDir, this.tempDir, this.uploadsDir]) await mkdir(dir, { recursive: true, mode: 0o700 });
    for (const entry of await readdir(this.tempDir)) await rm(path.join(this.tempDir, entry), { force: true });
  }

  filePath(id: string): string {
    if (!/^[0-9a-f-]{36}$/.test(id)) throw storageErrors.internal();
    return path.join(this.objectsDir, id);
  }

  /** The size an object may have: its registration's size when it has one, within the bucket's limit. */
  async sizeLimit(bucket: string, name: string): Promise<number> {
    const limit = bucket === 'songs' ? this.limits.maxSongMb * MB : bucket === 'takes' ? this.limits.maxTakeMb * MB : DEFAULT_OBJECT_LIMIT;
    const table = bucket === 'songs' ? 'songs' : bucket === 'takes' ? 'takes' : null;
    if (!table) return limit;
    const column = table === 'songs' ? 'original_path' : 'storage_path';
    const { rows } = await this.db.transaction(null, (tx) =>
      tx.query<{ size_bytes: string }>(`select size_bytes from public.${table} where ${column} = $1 limit 1`, [name]));
    const registered = rows[0] ? Number(rows[0].size_bytes) : limit;
    return Math.min(limit, registered);
  }

  /**
   * Refuses a member's upload (songs, takes) of `size` bytes that would take the band (the
   * object name's first folder) beyond its quota. An object it replaces does not count.
   */
  async checkQuota(bucket: string, name: string, size: number): Promise<void> {
    const quota = this.limits.bandQuotaMb * MB;
    if (quota <= 0 || !MEMBER_BUCKETS.has(bucket)) return;
    const band = name.split('/', 1)[0]!;
    const { rows } = await this.db.transaction(null, (tx) =>
      tx.query<{ used: string }>(
        `select coalesce(sum((metadata->>'size')::bigint), 0)::text as used from storage.objects
         where split_part(name, '/', 1) = $1 and not (bucket_id = $2 and name = $3)`,
        [band, bucket, name],
      ));
    if (Number(rows[0]?.used ?? 0) + size > quota) throw storageErrors.quotaExceeded();
  }

  /**
   * Whether the caller may write this object: the row's insert (or upsert) is tried as the
   * caller and rolled back. Throws the refusal (403, 409) otherwise.
   */
  async checkWrite(claims: Claims, write: WriteRequest): Promise<void> {
    checkName(write.name);
    try {
      await this.db.transaction(claims, async (tx) => {
        await insertRow(tx, claims, write, metadataOf(write, 0, new Date()));
        throw ROLLBACK;
      });
    } catch (error) {
      if (error === ROLLBACK) return;
      throw fromStorageDatabaseError(error);
    }
  }

  /**
   * Stores a complete file (which must lie in this store's folders) as the object: the row is
   * written as the caller, the file renamed to the row's id, then the row commits.
   */
  async commit(claims: Claims, write: WriteRequest, file: string): Promise<ObjectRow> {
    checkName(write.name);
    const { size, mtime } = await stat(file);
    await this.checkQuota(write.bucket, write.name, size);
    try {
      return await this.db.transaction(claims, async (tx) => {
        const row = await insertRow(tx, claims, write, metadataOf(write, size, mtime));
        await rename(file, this.filePath(row.id));
        return row;
      });
    } catch (error) {
      throw fromStorageDatabaseError(error);
    }
  }

  /** Writes a body to a temporary file, refusing it once it passes `limit` bytes. */
  async receive(body: Readable, limit: number): Promise<string> {
    const file = path.join(this.tempDir, randomBytes(16).toString('hex'));
    let total = 0;
    const counter = new Transform({
      transform(chunk: Buffer, _encoding, done) {
        total += chunk.length;
        done(total > limit ? storageErrors.tooLarge() : null, chunk);
      },
    });
    try {
      await pipeline(body, counter, createWriteStream(file, { flags: 'wx', mode: 0o600 }));
      return file;
    } catch (error) {
      await rm(file, { force: true });
      throw error;
    }
  }

  async discard(file: string): Promise<void> {
    await rm(file, { force: true });
  }

  /** The object's row if the caller may read it (`null` claims: the service itself). */
  async find(claims: Claims | null, bucket: string, name: string): Promise<ObjectRow | null> {
    const { rows } = await this.db.transaction(claims, (tx) =>
      tx.query<ObjectRow>('select id, bucket_id, name, metadata from storage.objects where bucket_id = $1 and name = $2', [bucket, name]));
    const row = rows[0];
    if (!row) return null;
    return { ...row, metadata: typeof row.metadata === 'string' ? JSON.parse(row.metadata) : row.metadata };
  }

  /** Removes the objects the caller may remove; answers the removed rows. */
  async remove(claims: Claims, bucket: string, names: string[]): Promise<Record<string, unknown>[]> {
    const rows = await this.db.transaction(claims, async (tx) => {
      const result = await tx.query<Record<string, unknown> & { id: string }>(
        `delete from storage.objects where bucket_id = $1 and name = any($2::text[])
         returning id, bucket_id, name, owner, owner_id, metadata, created_at, updated_at`,
        [bucket, names],
      );
      return result.rows;
    }).catch((error) => {
      throw fromStorageDatabaseError(error);
    });
    for (const row of rows) await unlink(this.filePath(row.id)).catch(() => undefined);
    return rows.map((row) => ({ ...row, metadata: typeof row.metadata === 'string' ? JSON.parse(row.metadata) : row.metadata }));
  }
}

function metadataOf(write: WriteRequest, size: number, modified: Date): ObjectMetadata {
  return {
    size,
    mimetype: write.contentType,
    cacheControl: write.cacheControl,
    eTag: `"${size.toString(16)}-${modified.getTime().toString(16)}"`,
    lastModified: modified.toISOString(),
    contentLength: size,
    httpStatusCode: 200,
  };
}

async function insertRow(tx: Queryable, claims: Claims, write: WriteRequest, metadata: ObjectMetadata): Promise<ObjectRow> {
  const owner = claims.role === 'authenticated' && typeof claims.sub === 'string' ? claims.sub : null;
  const conflict = write.upsert
    ? 'on conflict (bucket_id, name) do update set owner = excluded.owner, owner_id = excluded.owner_id, metadata = excluded.metadata, updated_at = now()'
    : '';
  const { rows } = await tx.query<ObjectRow>(
    `insert into storage.objects (bucket_id, name, owner, owner_id, metadata) values ($1, $2, $3::uuid, $4, $5::jsonb)
     ${conflict} returning id, bucket_id, name, metadata`,
    [write.bucket, write.name, owner, owner, JSON.stringify(metadata)],
  );
  return rows[0]!;
}
