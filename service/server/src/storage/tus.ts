// Resumable uploads (tus 1.0.0) at /storage/v1/upload/resumable with @tus/server and its file
// store. The caller's right to write the object is tried when the upload is created and
// exercised when it completes: only then does the object's row appear, as the caller, with
// the file moved into the object store. An upload belongs to the user who created it.
import { createHash, type Hash } from 'node:crypto';
import type { IncomingMessage } from 'node:http';
import type { Readable } from 'node:stream';
import { readdir, readFile, rm, stat, unlink } from 'node:fs/promises';
import path from 'node:path';
import { FileStore } from '@tus/file-store';
import { Server, type Upload } from '@tus/server';
import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import type { ServiceContext } from '../context.js';
import type { Claims } from '../db/database.js';
import { writeBodyToFile } from './body_file.js';
import { StorageError, storageClaims, storageErrors } from './errors.js';
import { DEFAULT_OBJECT_LIMIT, type ObjectStore, type WriteRequest } from './objects.js';

export const RESUMABLE_PATH = '/storage/v1/upload/resumable';
/** Unfinished uploads older than this are removed, as a hosted project lets them lapse. */
export const UPLOAD_LIFETIME_MS = 24 * 60 * 60 * 1000;

/** What tus answers for a refusal: the status, with the storage error as the body. */
function refusal(error: unknown): { status_code: number; body: string } {
  const known = error instanceof StorageError ? error : storageErrors.internal();
  return { status_code: known.status, body: JSON.stringify(known.body()) };
}

function writeOf(upload: Upload): WriteRequest {
  const meta = upload.metadata ?? {};
  return {
    bucket: meta.bucketName ?? '',
    name: meta.objectName ?? '',
    upsert: meta.upsert === 'true',
    contentType: meta.contentType || 'application/octet-stream',
    cacheControl: meta.cacheControl || '3600',
  };
}

/** Removes unfinished uploads that have lapsed; answers their ids. */
export async function sweepUploads(dir: string, now = Date.now()): Promise<string[]> {
  const removed: string[] = [];
  for (const entry of await readdir(dir).catch(() => [] as string[])) {
    if (!entry.endsWith('.json')) continue;
    const id = entry.slice(0, -'.json'.length);
    const info = await stat(path.join(dir, entry)).catch(() => null);
    if (info && now - info.mtimeMs > UPLOAD_LIFETIME_MS) {
      await rm(path.join(dir, id), { force: true });
      await rm(path.join(dir, entry), { force: true });
      removed.push(id);
    }
  }
  return removed;
}

/**
 * The tus file store, writing each request's bytes straight to the upload's file. Of a song it
 * keeps the running SHA-256 while the bytes arrive in order, so the finished song's digest check
 * needs no second read of the file. A digest that missed bytes (a write that failed part way, an
 * upload from before a restart) is dropped, and the finish reads the file instead.
 */
export class UploadFileStore extends FileStore {
  private readonly digests = new Map<string, { hash: Hash; offset: number }>();

  constructor(private readonly dir: string) {
    super({ directory: dir });
  }

  override async create(upload: Upload): Promise<Upload> {
    const created = await super.create(upload);
    if (upload.metadata?.bucketName === 'songs') this.digests.set(upload.id, { hash: createHash('sha256'), offset: 0 });
    return created;
  }

  // tus has found the upload by this id (so it names a file in the folder) and holds its lock.
  override async write(body: IncomingMessage | Readable, id: string, offset: number): Promise<number> {
    const running = this.digests.get(id);
    const hash = running?.offset === offset ? running.hash : undefined;
    if (!hash) this.digests.delete(id);
    try {
      const written = await writeBodyToFile(body, path.join(this.dir, id), { flags: 'r+', position: offset, hash });
      if (running && hash) running.offset += written;
      return offset + written;
    } catch {
      this.digests.delete(id);
      throw refusal(storageErrors.internal());
    }
  }

  /** The SHA-256 (hex) of a finished upload of `size` bytes if all of them passed this store; forgets it. */
  takeDigest(id: string, size: number): string | undefined {
    const running = this.digests.get(id);
    this.digests.delete(id);
    return running?.offset === size ? running.hash.digest('hex') : undefined;
  }

  override async remove(id: string): Promise<void> {
    this.forget(id);
    await super.remove(id);
  }

  /** Drops the running digest of an upload that was removed. */
  forget(id: string): void {
    this.digests.delete(id);
  }
}

/** The unfinished upload of an object: its id and its hold on the band's quota. */
interface ActiveUpload {
  id: string;
  release: () => void;
}

const objectKey = (bucket: string, name: string) => `${bucket}/${name}`;

export async function registerResumable(scope: FastifyInstance, ctx: ServiceContext, store: ObjectStore): Promise<void> {
  // The caller of each request, found before tus takes the request over.
  const callers = new WeakMap<IncomingMessage, Claims>();
  const callerOf = (req: Request): Claims => {
    const node = (req as unknown as { node?: { req: IncomingMessage } }).node?.req;
    const claims = node ? callers.get(node) : undefined;
    if (!claims) throw refusal(storageErrors.unauthorized());
    return claims;
  };
  const datastore = new UploadFileStore(store.uploadsDir);
  // One unfinished upload per object: a new one replaces the one before, whose requests are
  // then refused and whose bytes are removed. Rebuilt from the upload folder at start.
  const active = new Map<string, ActiveUpload>();
  const drop = (id: string) => {
    for (const [key, entry] of active) {
      if (entry.id === id) {
        entry.release();
        active.delete(key);
      }
    }
  };
  const removeUpload = async (id: string) => {
    drop(id);
    datastore.forget(id);
    await rm(path.join(store.uploadsDir, id), { force: true });
    await rm(path.join(store.uploadsDir, `${id}.json`), { force: true });
  };
  // The origin each request reached the service by (through the TLS proxy: the proxy's
  // forwarded scheme and host), so an upload's address works for the client that made it.
  const origins = new WeakMap<IncomingMessage, string>();

  const tus = new Server({
    path: RESUMABLE_PATH,
    datastore,
    maxSize: DEFAULT_OBJECT_LIMIT,
    exposedHeaders: ['Upload-Expires'],
    // Its own cross-origin answers name the caller only for the pages the service allows (edges.ts).
    allowedOrigins: (origin: string) => ctx.callers.originAllowed(origin),
    generateUrl(req, { proto, host, path: base, id }) {
      const node = (req as unknown as { node?: { req: IncomingMessage } }).node?.req;
      return `${(node && origins.get(node)) ?? `${proto}://${host}`}${base}/${id}`;
    },

    // An existing upload is only ever touched by the user who created it.
    async onIncomingRequest(req, id) {
      const claims = callerOf(req);
      if (req.method === 'POST') return;
      const upload = await datastore.getUpload(id).catch(() => null);
      if (!upload) return;
      if (upload.metadata?.owner !== (claims.sub ?? '')) throw refusal(storageErrors.unauthorized('You do not own this upload'));
      const write = writeOf(upload);
      if (active.get(objectKey(write.bucket, write.name))?.id !== id) {
        // Replaced by a newer upload of the same object.
        await removeUpload(id);
        throw refusal(storageErrors.uploadReplaced());
      }
      if (req.method === 'DELETE') drop(id);
    },

    async onUploadCreate(req, upload) {
      const claims = callerOf(req);
      const meta = upload.metadata ?? {};
      try {
        if (!meta.bucketName || !meta.objectName) throw storageErrors.invalidRequest('Upload-Metadata must name bucketName and objectName');
        if (upload.size === undefined) throw storageErrors.invalidRequest('Upload-Length is required');
        const write = { ...writeOf(upload), upsert: req.headers.get('x-upsert') === 'true' };
        await store.checkWrite(claims, write);
        if (upload.size > (await store.sizeLimit(write.bucket, write.name))) throw storageErrors.tooLarge();
        const release = await store.reserve(write.bucket, write.name, upload.size);
        const key = objectKey(write.bucket, write.name);
        const previous = active.get(key);
        active.set(key, { id: upload.id, release });
        if (previous) {
          previous.release();
          await removeUpload(previous.id);
        }
        return {
          metadata: {
            bucketName: write.bucket, objectName: write.name, contentType: write.contentType,
            cacheControl: write.cacheControl, upsert: String(write.upsert), owner: claims.sub ?? '',
          },
        };
      } catch (error) {
        throw refusal(error);
      }
    },

    // All bytes are here: the object is written as the caller, or the upload is dropped.
    async onUploadFinish(req, upload) {
      const claims = callerOf(req);
      const file = path.join(store.uploadsDir, upload.id);
      drop(upload.id);
      try {
        await store.commit(claims, writeOf(upload), file, datastore.takeDigest(upload.id, upload.size ?? -1));
      } catch (error) {
        await rm(file, { force: true });
        throw refusal(error);
      } finally {
        await unlink(`${file}.json`).catch(() => undefined);
      }
      return {};
    },
  });

  const handle = async (request: FastifyRequest, reply: FastifyReply) => {
    if (request.method !== 'OPTIONS') {
      try {
        callers.set(request.raw, await storageClaims(ctx, request));
        origins.set(request.raw, `${request.protocol}://${request.host}`);
      } catch (error) {
        const known = error instanceof StorageError ? error : storageErrors.internal();
        return reply.code(known.status === 400 ? 401 : 500).header('tus-resumable', '1.0.0').send(known.body());
      }
    }
    reply.hijack();
    await tus.handle(request.raw, reply.raw);
  };
  scope.all(RESUMABLE_PATH, handle);
  scope.all(`${RESUMABLE_PATH}/*`, handle);

  await sweepUploads(store.uploadsDir);
  // The unfinished uploads left from before: the newest of each object stays and holds its quota.
  const found: { id: string; key: string; created: number; write: WriteRequest; size: number }[] = [];
  for (const entry of await readdir(store.uploadsDir).catch(() => [] as string[])) {
    if (!entry.endsWith('.json')) continue;
    const upload = await readFile(path.join(store.uploadsDir, entry), 'utf8').then((text) => JSON.parse(text) as Upload).catch(() => null);
    if (!upload?.id || upload.size === undefined) continue;
    const write = writeOf(upload);
    found.push({ id: upload.id, key: objectKey(write.bucket, write.name), created: Date.parse(upload.creation_date ?? '') || 0, write, size: upload.size });
  }
  found.sort((a, b) => b.created - a.created);
  for (const upload of found) {
    if (active.has(upload.key) || !(await store.stillWanted(upload.write.bucket, upload.write.name))) {
      await removeUpload(upload.id);
      continue;
    }
    active.set(upload.key, { id: upload.id, release: store.hold(upload.write.bucket, upload.write.name, upload.size) });
  }
  // Hourly: lapsed uploads, and those whose song or take was cancelled meanwhile.
  const sweep = async () => {
    for (const id of await sweepUploads(store.uploadsDir)) {
      drop(id);
      datastore.forget(id);
    }
    for (const [key, entry] of [...active]) {
      const slash = key.indexOf('/');
      if (!(await store.stillWanted(key.slice(0, slash), key.slice(slash + 1)))) await removeUpload(entry.id);
    }
  };
  const sweeper = setInterval(() => void sweep().catch(() => undefined), 60 * 60 * 1000);
  sweeper.unref();
  scope.addHook('onClose', async () => clearInterval(sweeper));
}
