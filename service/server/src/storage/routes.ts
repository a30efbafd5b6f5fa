// Object storage (`/storage/v1`) as the storage client and the native side call it: signed
// download addresses, downloads (Range requests too), plain uploads for the worker, removal,
// and resumable uploads (tus, see tus.ts). Every row access runs as the caller.
import { ReadStream } from 'node:fs';
import { open } from 'node:fs/promises';
import type { OutgoingHttpHeaders, ServerResponse } from 'node:http';
import path from 'node:path';
import send from '@fastify/send';
import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import type { Area, ServiceContext } from '../context.js';
import { isSchemaRefusal } from '../json_bodies.js';
import { StorageError, storageClaims, storageErrors } from './errors.js';
import { DEFAULT_STORAGE_LIMITS, type StorageLimits } from './limits.js';
import { checkName, ObjectStore, type ObjectRow } from './objects.js';
import { signObject, verifyObjectToken } from './signing.js';
import { registerResumable } from './tus.js';

/** The longest lifetime of a signed download address (the pages ask for 300 s). */
export const MAX_SIGNED_SECONDS = 3600;

// The bodies of signing and removal; a signed link longer than MAX_SIGNED_SECONDS gets its own
// sentence from the handler. One removal names at most 1000 objects.
const SIGN_BODY = { type: 'object', required: ['expiresIn'], properties: { expiresIn: { type: 'integer', minimum: 1 } } } as const;
const REMOVE_BODY = {
  type: 'object', required: ['prefixes'],
  properties: { prefixes: { type: 'array', minItems: 1, maxItems: 1000, items: { type: 'string' } } },
} as const;

const WAV = ['audio/wav', 'audio/x-wav', 'audio/wave', 'audio/vnd.wave'];
/**
 * The content types each bucket serves as stored; any other stored type is served as
 * `application/octet-stream`. Audio is served inline (the page plays it), all else as an
 * attachment, so nothing a member uploads is ever shown as a page from the service's origin.
 */
const SERVED_TYPES: Record<string, ReadonlySet<string>> = {
  songs: new Set(['audio/mpeg', 'audio/mp3', 'audio/flac', 'audio/x-flac', 'audio/mp4', 'audio/x-m4a', 'audio/aac', ...WAV, 'text/plain']),
  takes: new Set(WAV),
  stems: new Set([...WAV, 'application/json']),
  charts: new Set(['application/json']),
  mixes: new Set(['audio/mpeg', ...WAV]),
};

/** The type an object is served with, and whether it is served inline. */
export function servedType(bucket: string, stored: string | undefined): { type: string; inline: boolean } {
  const essence = (stored ?? '').split(';', 1)[0]!.trim().toLowerCase();
  if (!SERVED_TYPES[bucket]?.has(essence)) return { type: 'application/octet-stream', inline: false };
  const textual = essence.startsWith('text/') || essence === 'application/json';
  return { type: textual ? `${essence}; charset=utf-8` : essence, inline: essence.startsWith('audio/') };
}

interface ObjectParams {
  bucket: string;
  '*': string;
}

function objectOf(request: FastifyRequest): { bucket: string; name: string } {
  const params = request.params as ObjectParams;
  const name = params['*'];
  checkName(name);
  return { bucket: params.bucket, name };
}

function sendError(reply: FastifyReply, error: unknown): FastifyReply {
  const status = (error as { statusCode?: unknown } | null)?.statusCode;
  const known = error instanceof StorageError
    ? error
    : isSchemaRefusal(error)
      ? storageErrors.invalidRequest(error.message)
      : status === 413
        ? storageErrors.tooLarge()
        // The framework's own refusals of an unreadable request (a body that is no JSON).
        : typeof status === 'number' && status >= 400 && status < 500
          ? storageErrors.invalidRequest(error instanceof Error ? error.message : 'Bad request')
          : storageErrors.internal();
  return reply.code(known.status === 500 ? 500 : 400).send(known.body());
}

/** Streams an object's file; honours Range and conditional requests. */
async function sendObject(request: FastifyRequest, reply: FastifyReply, store: ObjectStore, row: ObjectRow): Promise<FastifyReply> {
  const file = store.filePath(row.id);
  const result = await send(request.raw, encodeURIComponent(path.basename(file)), {
    root: path.dirname(file), highWaterMark: 1024 * 1024, acceptRanges: true, etag: true, lastModified: true, cacheControl: false, index: false, dotfiles: 'deny',
  });
  if (result.type === 'error') {
    if (result.statusCode === 404) throw storageErrors.notFound();
    // Range not satisfiable and the like keep their own status and headers.
    return reply.code(result.statusCode).headers(result.headers).send();
  }
  reply.code(result.statusCode).headers(result.headers);
  const served = servedType(row.bucket_id, row.metadata?.mimetype);
  reply.header('content-type', served.type);
  reply.header('x-content-type-options', 'nosniff');
  reply.header('content-security-policy', "default-src 'none'; sandbox");
  if (!served.inline) reply.header('content-disposition', `attachment; filename="${path.basename(row.name).replace(/[^\w.-]/g, '_')}"`);
  if (row.metadata?.cacheControl) reply.header('cache-control', `max-age=${row.metadata.cacheControl}`);
  if (!(result.stream instanceof ReadStream) || request.method !== 'GET') return reply.send(result.stream);
  // The bytes go out from two reused buffers instead of the file stream send prepared.
  result.stream.destroy();
  const length = Number(result.headers['Content-Length'] ?? 0);
  const start = Number(/^bytes (\d+)-/.exec(String(result.headers['Content-Range'] ?? ''))?.[1] ?? 0);
  reply.hijack();
  reply.raw.writeHead(reply.statusCode, reply.getHeaders() as OutgoingHttpHeaders);
  await writeFileRange(reply.raw, file, start, length).catch(() => reply.raw.destroy());
  return reply;
}

const READ_BYTES = 1024 * 1024;

/**
 * Writes `length` bytes of the file from `start` to the response and ends it. Two buffers take
 * turns: the next read runs while the last chunk goes out, and a buffer is read into again only
 * once the socket has taken its bytes, so no chunk is allocated or copied on the way.
 */
async function writeFileRange(response: ServerResponse, file: string, start: number, length: number): Promise<void> {
  const handle = await open(file, 'r');
  const closed = new Promise<never>((_resolve, reject) => response.once('close', () => reject(new Error('closed'))));
  closed.catch(() => undefined);
  try {
    const buffers = [Buffer.allocUnsafeSlow(READ_BYTES), Buffer.allocUnsafeSlow(READ_BYTES)];
    const sent: Promise<void>[] = [Promise.resolve(), Promise.resolve()];
    for (let done = 0, turn = 0; done < length; turn ^= 1) {
      await Promise.race([sent[turn], closed]);
      const { bytesRead } = await handle.read(buffers[turn]!, 0, Math.min(READ_BYTES, length - done), start + done);
      if (bytesRead === 0) throw new Error(`${file} ended early`);
      done += bytesRead;
      sent[turn] = new Promise((resolve, reject) => response.write(buffers[turn]!.subarray(0, bytesRead), (error) => (error ? reject(error) : resolve())));
      sent[turn]!.catch(() => undefined);
    }
    await Promise.race([Promise.all(sent), closed]);
    response.end();
  } finally {
    await handle.close();
  }
}

export function storageArea(limits: StorageLimits = DEFAULT_STORAGE_LIMITS): Area {
  return async (app: FastifyInstance, ctx: ServiceContext) => {
    const store = new ObjectStore(ctx.db, path.join(ctx.dataDir, 'storage'), limits);
    await store.open();
    // Files whose row a procedure removed (a cancelled song upload) go at start and hourly.
    await store.sweepOrphans();
    const orphans = setInterval(() => void store.sweepOrphans().catch(() => undefined), 60 * 60 * 1000);
    orphans.unref();
    app.addHook('onClose', async () => clearInterval(orphans));

    await app.register(async (scope) => {
      scope.setErrorHandler((error, _request, reply) => sendError(reply, error));

      // A signed address for an object the caller may read.
      scope.post<{ Body: { expiresIn: number } }>('/storage/v1/object/sign/:bucket/*', { schema: { body: SIGN_BODY } }, async (request, reply) => {
        try {
          const claims = await storageClaims(ctx, request);
          const { bucket, name } = objectOf(request);
          const { expiresIn } = request.body;
          if (expiresIn > MAX_SIGNED_SECONDS) throw storageErrors.invalidRequest(`Ein signierter Link gilt höchstens ${MAX_SIGNED_SECONDS} Sekunden (expiresIn).`);
          if (!(await store.find(claims, bucket, name))) throw storageErrors.notFound();
          const token = await signObject(ctx.jwtSecret, bucket, name, expiresIn);
          return { signedURL: `/object/sign/${bucket}/${name}?token=${token}` };
        } catch (error) {
          return sendError(reply, error);
        }
      });

      // A signed download: the token is the only credential.
      scope.get('/storage/v1/object/sign/:bucket/*', { config: { public: true } }, async (request, reply) => {
        try {
          const { bucket, name } = objectOf(request);
          const token = (request.query as { token?: unknown }).token;
          if (typeof token !== 'string' || token === '') throw storageErrors.invalidRequest("querystring must have required property 'token'");
          await verifyObjectToken(ctx.jwtSecret, token, bucket, name);
          const row = await store.find(null, bucket, name);
          if (!row) throw storageErrors.notFound();
          return await sendObject(request, reply, store, row);
        } catch (error) {
          return sendError(reply, error);
        }
      });

      // A download with the caller's own token.
      const download = async (request: FastifyRequest, reply: FastifyReply) => {
        try {
          const claims = await storageClaims(ctx, request);
          const { bucket, name } = objectOf(request);
          const row = await store.find(claims, bucket, name);
          if (!row) throw storageErrors.notFound();
          return await sendObject(request, reply, store, row);
        } catch (error) {
          return sendError(reply, error);
        }
      };
      scope.get('/storage/v1/object/authenticated/:bucket/*', download);
      scope.get('/storage/v1/object/:bucket/*', download);

      // Removal of several objects; those the caller may not remove are left alone and not named.
      scope.delete<{ Params: { bucket: string }; Body: { prefixes: string[] } }>('/storage/v1/object/:bucket', { schema: { body: REMOVE_BODY } }, async (request, reply) => {
        try {
          const claims = await storageClaims(ctx, request);
          return await store.remove(claims, request.params.bucket, request.body.prefixes);
        } catch (error) {
          return sendError(reply, error);
        }
      });
    });

    // Plain uploads read the body themselves, whatever its type.
    await app.register(async (scope) => {
      scope.removeAllContentTypeParsers();
      scope.addContentTypeParser('*', (_request, _payload, done) => done(null));
      const upload = (upsertByDefault: boolean) => async (request: FastifyRequest, reply: FastifyReply) => {
        let file: string | undefined;
        let release = () => undefined as void;
        try {
          const claims = await storageClaims(ctx, request);
          const { bucket, name } = objectOf(request);
          const type = String(request.headers['content-type'] ?? 'application/octet-stream');
          if (type.startsWith('multipart/form-data')) throw storageErrors.invalidRequest('Send the file as the request body, not as a form');
          const write = {
            bucket, name,
            upsert: upsertByDefault || request.headers['x-upsert'] === 'true',
            contentType: type,
            cacheControl: /max-age=(\d+)/.exec(String(request.headers['cache-control'] ?? ''))?.[1] ?? '3600',
          };
          await store.checkWrite(claims, write);
          const limit = await store.sizeLimit(bucket, name);
          const announced = Number(request.headers['content-length'] ?? 0);
          if (announced > limit) throw storageErrors.tooLarge();
          // Held while the body arrives, so parallel uploads of a band share its quota.
          release = await store.reserve(bucket, name, announced);
          file = await store.receive(request.raw, limit);
          const row = await store.commit(claims, write, file);
          file = undefined;
          return { Id: row.id, Key: `${bucket}/${name}` };
        } catch (error) {
          if (file) await store.discard(file);
          // The rest of a refused body is not read; the connection closes after the answer.
          if (!request.raw.readableEnded) reply.header('connection', 'close');
          return sendError(reply, error);
        } finally {
          release();
        }
      };
      scope.post('/storage/v1/object/:bucket/*', upload(false));
      scope.put('/storage/v1/object/:bucket/*', upload(true));
      await registerResumable(scope, ctx, store);
    });
  };
}
