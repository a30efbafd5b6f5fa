// Storage errors in the shape the storage client reads: `{statusCode, code, error, message}`.
// The plain object interface answers them with HTTP 400 and the real code in the body, as a
// hosted project does; the resumable endpoint answers with the real status, which tus
// clients act on.
import type { FastifyRequest } from 'fastify';
import { requestClaims } from '../auth/request.js';
import { TokenError } from '../auth/tokens.js';
import type { ServiceContext } from '../context.js';
import type { Claims } from '../db/database.js';

export class StorageError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    readonly error: string,
    message: string,
  ) {
    super(message);
  }

  body() {
    return { statusCode: String(this.status), code: this.code, error: this.error, message: this.message };
  }
}

export const storageErrors = {
  invalidJwt: (message: string) => new StorageError(400, 'InvalidJWT', 'InvalidJWT', message),
  invalidSignature: () => new StorageError(400, 'InvalidSignature', 'InvalidSignature', 'The url do not match the signature'),
  unauthorized: (message = 'new row violates row-level security policy') => new StorageError(403, 'AccessDenied', 'Unauthorized', message),
  notFound: () => new StorageError(404, 'NoSuchKey', 'not_found', 'Object not found'),
  noBucket: () => new StorageError(404, 'NoSuchBucket', 'Bucket not found', 'Bucket not found'),
  exists: () => new StorageError(409, 'KeyAlreadyExists', 'Duplicate', 'The resource already exists'),
  tooLarge: () => new StorageError(413, 'EntityTooLarge', 'Payload too large', 'The object exceeded the maximum allowed size'),
  // The answer a member's upload gets when the band has used up its storage.
  quotaExceeded: () => new StorageError(413, 'EntityTooLarge', 'Payload too large', 'Der Speicherplatz der Band ist voll. Bitte alte Songs oder Takes löschen oder den Betreiber fragen.'),
  // A member's song file whose bytes are not those its song was registered with.
  digestMismatch: () => new StorageError(422, 'InvalidChecksum', 'Unprocessable', 'Die hochgeladene Datei passt nicht zur angemeldeten Prüfsumme. Bitte den Upload verwerfen und die Datei erneut hochladen.'),
  // An unfinished resumable upload that a newer upload of the same object replaced.
  uploadReplaced: () => new StorageError(404, 'NoSuchUpload', 'not_found', 'Dieser Upload wurde durch einen neueren derselben Datei ersetzt.'),
  invalidKey: (name: string) => new StorageError(400, 'InvalidKey', 'Invalid Input', `Invalid key: ${name}`),
  invalidRequest: (message: string) => new StorageError(400, 'InvalidRequest', 'Invalid Input', message),
  internal: () => new StorageError(500, 'InternalError', 'internal', 'Internal Server Error'),
};

/** A database error met while acting as the caller, as the storage area reports it. */
export function fromStorageDatabaseError(error: unknown): StorageError {
  if (error instanceof StorageError) return error;
  const code = (error as { code?: unknown } | null)?.code;
  if (code === '42501') return storageErrors.unauthorized();
  if (code === '23505') return storageErrors.exists();
  if (code === '23503') return storageErrors.noBucket();
  return storageErrors.internal();
}

/** The caller's claims; a bad token is refused the way the storage interface refuses it. */
export async function storageClaims(ctx: ServiceContext, request: FastifyRequest): Promise<Claims> {
  try {
    return await requestClaims(ctx, request);
  } catch (error) {
    if (error instanceof TokenError) throw storageErrors.invalidJwt(error.expired ? 'jwt expired' : error.message);
    throw error;
  }
}
