// The resumable upload of one file into a service bucket (tus 1.0.0), used for songs and takes.
// An unfinished upload's address is remembered under its fingerprint in the page's storage, so
// choosing the same file again, even after a restart, resumes where it stopped.
import { Upload, type DetailedError, type HttpRequest } from 'tus-js-client';
import type { ServerConfig, ServiceClient } from './client';
import { RESUMABLE_UPLOAD_PATH, type BucketName } from './contract';
import { UPLOAD } from './texts';

export const UPLOAD_CHUNK_BYTES = 6_291_456;
/** Waits before the retries; the count starts again whenever the upload has advanced. */
export const UPLOAD_RETRY_DELAYS = [0, 1000, 3000, 5000, 10_000];

/** A failure the page itself decides before a request: never retried, shown unchanged. */
export class UploadRefusal extends Error {}

export interface UploadHandle {
  /** Settles when the upload has ended: stored, failed (German text) or paused. */
  completion: Promise<void>;
  /** Pauses: stops the transfer, keeps it on the service for a later resume. */
  cancel(): void;
}

/** Called with whole percents and the bytes sent so far of the total. */
export type UploadProgress = (percent: number, sent: number, total: number) => void;

export function uploadFingerprint(base: string, bucket: BucketName, path: string, id: string): string {
  return [base, bucket, path, id].join('/');
}

/** What a failed request tells the retry decision and the final text. */
export interface RequestFailure {
  /** The page's own refusal (address, sign-in), else null. */
  refusal: UploadRefusal | null;
  /** HTTP status of the answer, 0 without one. */
  status: number;
}

export function requestFailure(error: unknown): RequestFailure {
  let refusal: UploadRefusal | null = null;
  for (let e: unknown = error; e; e = (e as Partial<DetailedError>).causingError) {
    if (e instanceof UploadRefusal) refusal = e;
    if (typeof e !== 'object') break;
  }
  const response = (error as Partial<DetailedError> | null)?.originalResponse;
  return { refusal, status: response ? response.getStatus() : 0 };
}

/** Retried: no answer at all, a server failure, or a conflict, lock or rate limit. */
export function shouldRetryUpload({ refusal, status }: RequestFailure): boolean {
  if (refusal) return false;
  return status === 0 || status >= 500 || status === 409 || status === 423 || status === 429;
}

/** The German text of a final failure. */
export function uploadFailureText({ refusal, status }: RequestFailure): string {
  if (refusal) return refusal.message;
  if (status === 401) return UPLOAD.expired;
  if (status === 403) return UPLOAD.forbidden;
  if (status === 413) return UPLOAD.tooLarge;
  if (status === 422) return UPLOAD.digestMismatch;
  if (status >= 400 && status <= 499 && status !== 409 && status !== 423 && status !== 429) return UPLOAD.refused;
  return UPLOAD.interrupted;
}

export function startResumableUpload(
  client: ServiceClient,
  config: ServerConfig,
  bucket: BucketName,
  path: string,
  file: Blob,
  fingerprintId: string,
  onProgress: UploadProgress,
): UploadHandle {
  let cancelled = false;
  let settle!: { resolve: () => void; reject: (error: Error) => void };
  const completion = new Promise<void>((resolve, reject) => (settle = { resolve, reject }));
  const fingerprint = uploadFingerprint(config.url, bucket, path, fingerprintId);

  const upload = new Upload(file, {
    endpoint: config.url + RESUMABLE_UPLOAD_PATH,
    chunkSize: UPLOAD_CHUNK_BYTES,
    retryDelays: UPLOAD_RETRY_DELAYS,
    uploadDataDuringCreation: true,
    storeFingerprintForResuming: true,
    removeFingerprintOnSuccess: true,
    fingerprint: () => Promise.resolve(fingerprint),
    metadata: {
      bucketName: bucket,
      objectName: path,
      contentType: file.type || 'application/octet-stream',
      cacheControl: '3600',
    },
    async onBeforeRequest(request: HttpRequest) {
      if (new URL(request.getURL()).origin !== config.url) throw new UploadRefusal(UPLOAD.badAddress);
      const { data } = await client.auth.getSession();
      if (!data.session) throw new UploadRefusal(UPLOAD.signInAgain);
      request.setHeader('authorization', `Bearer ${data.session.access_token}`);
      request.setHeader('apikey', config.key);
    },
    onShouldRetry: (error) => shouldRetryUpload(requestFailure(error)),
    onProgress: (sent, total) => onProgress(total > 0 ? Math.round((sent / total) * 100) : 0, sent, total),
    onSuccess: () => settle.resolve(),
    onError: (error) => settle.reject(new Error(uploadFailureText(requestFailure(error)))),
  });

  void upload.findPreviousUploads().then(
    (previous) => {
      if (cancelled) return;
      const resumable = previous.find((entry) => {
        try {
          return entry.uploadUrl !== null && new URL(entry.uploadUrl).origin === config.url;
        } catch {
          return false;
        }
      });
      if (resumable) upload.resumeFromPreviousUpload(resumable);
      upload.start();
    },
    (error: unknown) => settle.reject(new Error(uploadFailureText(requestFailure(error)))),
  );

  return {
    completion,
    cancel() {
      if (cancelled) return;
      cancelled = true;
      upload.abort(false).catch(() => undefined);
      settle.reject(new Error(UPLOAD.paused));
    },
  };
}
