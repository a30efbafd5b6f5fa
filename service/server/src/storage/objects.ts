// The object store: one file per object below the data folder, named by its row's id, and the
// row in storage.objects. Every access to a row runs as the caller, so the storage policies
// of the migrations decide who may write, read and remove what. A file reaches its real name
// only when all of it is there, and its row commits only after that, so nothing half-written
// is ever readable.
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { mkdir, readdir, rename, rm, stat, unlink } from 'node:fs/promises';
import path from 'node:path';
import type { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import type { Claims, Database, Queryable } from '../db/database.js';
import { DEFAULT_TAKE_MB, MB } from '../settings.js';
import { writeBodyToFile } from './body_file.js';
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

/**
 * A content type as stored and later sent as a header: printable ASCII only, `type/subtype`
 * with optional parameters. A control character (CR/LF) would make every read of the object fail.
 */
const CONTENT_TYPE = /^[\w.+-]+\/[\w.+-]+(\s*;\s*[\w.+-]+=("[\x20-\x21\x23-\x7e]*"|[\w.+-]+))*$/;

export function checkContentType(type: string): void {
  if (type.length > 200 || !CONTENT_TYPE.test(type)) {
    throw storageErrors.invalidRequest('Ungültiger Inhaltstyp (Content-Type) der Datei.');
  }
}

/** Files in the object folder without a row younger than this are left alone (their row may be committing). */
export const ORPHAN_GRACE_MS = 10 * 60 * 1000;

/** Bytes a band's unfinished uploads will still store, by bucket and object name. */
interface Reservation {
  band: string;
  bucket: string;
  name: string;
  size: number;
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
  /** Unfinished uploads into member buckets, counted toward their band's quota. */
  private readonly reservations = new Map<symbol, Reservation>();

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
   * object name's first folder) beyond its quota: stored objects and the sizes of the band's
   * unfinished uploads count. An object it replaces, and an unfinished upload to the same
   * object, do not.
   */
  async checkQuota(bucket: string, name: string, size: number, own?: symbol): Promise<void> {
    const quota = this.limits.bandQuotaMb * MB;
    if (quota <= 0 || !MEMBER_BUCKETS.has(bucket)) return;
    const band = bandOf(name);
    const { rows } = await this.db.transaction(null, (tx) =>
      tx.query<{ used: string }>(
        `select coalesce(sum((metadata->>'size')::bigint), 0)::text as used from storage.objects
         where split_part(name, '/', 1) = $1 and not (bucket_id = $2 and name = $3)`,
        [band, bucket, name],
      ));
    let pending = 0;
    for (const [key, r] of this.reservations) {
      if (key !== own && r.band === band && !(r.bucket === bucket && r.name === name)) pending += r.size;
    }
    if (Number(rows[0]?.used ?? 0) + pending + size > quota) throw storageErrors.quotaExceeded();
  }

  /**
   * Holds `size` bytes of the band's quota for an unfinished upload until the answered release
   * is called, or refuses like `checkQuota`. The hold is entered before the check, so of a burst
   * of parallel uploads each one counts the others: together they cannot pass the quota.
   */
  async reserve(bucket: string, name: string, size: number): Promise<() => void> {
    if (!MEMBER_BUCKETS.has(bucket) || this.limits.bandQuotaMb <= 0) return () => undefined;
    const key = Symbol(name);
    const release = this.hold(bucket, name, size, key);
    try {
      await this.checkQuota(bucket, name, size, key);
    } catch (error) {
      release();
      throw error;
    }
    return release;
  }

  /** Holds `size` bytes of the band's quota without checking it (an upload accepted before a restart). */
  hold(bucket: string, name: string, size: number, key = Symbol(name)): () => void {
    if (!MEMBER_BUCKETS.has(bucket)) return () => undefined;
    this.reservations.set(key, { band: bandOf(name), bucket, name, size });
    return () => void this.reservations.delete(key);
  }

  /**
   * Whether the caller may write this object: the row's insert (or upsert) is tried as the
   * caller and rolled back. Throws the refusal (403, 409) otherwise.
   */
  async checkWrite(claims: Claims, write: WriteRequest): Promise<void> {
    checkName(write.name);
    checkContentType(write.contentType);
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
   * written as the caller, the file renamed to the row's id, then the row commits. `digest`: the
   * file's SHA-256 when the caller took it as the bytes arrived (else a song's file is read again).
   */
  async commit(claims: Claims, write: WriteRequest, file: string, digest?: string): Promise<ObjectRow> {
    checkName(write.name);
    checkContentType(write.contentType);
    const { size, mtime } = await stat(file);
    await this.checkQuota(write.bucket, write.name, size);
    if (write.bucket === 'songs' && claims.role !== 'service_role') await this.checkSongDigest(claims, write, file, digest);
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

  /**
   * A member's song file must have the digest its song was registered with: otherwise the song
   * fails with the reason (shown in the library) and the file is refused. The service role's
   * writes (the processing service, tools) are trusted.
   */
  private async checkSongDigest(claims: Claims, write: WriteRequest, file: string, known?: string): Promise<void> {
    const { rows } = await this.db.transaction(null, (tx) =>
      tx.query<{ id: string; digest: string }>('select id, digest from public.songs where original_path = $1 and not upload_complete', [write.name]));
    const song = rows[0];
    if (!song) return;
    if ((known ?? (await fileDigest(file))) === song.digest) return;
    // Only one who may write the file fails the song.
    await this.checkWrite(claims, write);
    const refusal = storageErrors.digestMismatch();
    await this.db.transaction(null, (tx) =>
      tx.query("update public.songs set status = 'failed', error_message = $2 where id = $1 and not upload_complete", [song.id, refusal.message]));
    throw refusal;
  }

  /**
   * Removes files of the object folder whose row is gone (a procedure removed the row, e.g. a
   * cancelled song upload). Files younger than `ORPHAN_GRACE_MS` are kept: their row may be
   * about to commit.
   */
  async sweepOrphans(now = Date.now()): Promise<number> {
    const old: string[] = [];
    for (const entry of await readdir(this.objectsDir).catch(() => [] as string[])) {
      if (!/^[0-9a-f-]{36}$/.test(entry)) continue;
      const info = await stat(path.join(this.objectsDir, entry)).catch(() => null);
      if (info && now - info.mtimeMs > ORPHAN_GRACE_MS) old.push(entry);
    }
    let removed = 0;
    for (let i = 0; i < old.length; i += 1000) {
      const batch = old.slice(i, i + 1000);
      const { rows } = await this.db.transaction(null, (tx) =>
        tx.query<{ id: string }>('select id::text as id from storage.objects where id = any($1::uuid[])', [batch]));
      const kept = new Set(rows.map((row) => row.id));
      for (const id of batch) {
        if (kept.has(id)) continue;
        await rm(this.filePath(id), { force: true });
        removed += 1;
      }
    }
    return removed;
  }

  /**
   * Whether an unfinished upload of this object can still be stored: a song's file or lyrics or
   * a take while registered and unfinished. Uploads of cancelled songs and removed takes are not.
   */
  async stillWanted(bucket: string, name: string): Promise<boolean> {
    if (!MEMBER_BUCKETS.has(bucket)) return true;
    const sql = bucket === 'songs'
      ? `select 1 from public.songs where not upload_complete
           and $1 in (original_path, regexp_replace(original_path, '[^/]*$', 'lyrics.txt'))`
      : 'select 1 from public.takes where storage_path = $1 and not upload_complete';
    const { rows } = await this.db.transaction(null, (tx) => tx.query(sql, [name]));
    return rows.length > 0;
  }

  /** Writes a body to a temporary file, refusing it once it passes `limit` bytes. */
  async receive(body: Readable, limit: number): Promise<string> {
    const file = path.join(this.tempDir, randomBytes(16).toString('hex'));
    try {
      await writeBodyToFile(body, file, { flags: 'wx', mode: 0o600, limit, tooLarge: storageErrors.tooLarge });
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

async function fileDigest(file: string): Promise<string> {
  const hash = createHash('sha256');
  await pipeline(createReadStream(file, { highWaterMark: 1024 * 1024 }), hash);
  return hash.digest('hex');
}

/** The band an object belongs to: its name's first folder. */
function bandOf(name: string): string {
  return name.split('/', 1)[0]!;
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
