// A resumable upload configured as the page configures its own: 6 MiB chunks, the first with
// the creation, the page's retry delays, the fingerprint of base address, bucket, path and
// fingerprint id, the storage metadata, and the caller's token on every request.
import type { SupabaseClient } from '@supabase/supabase-js';
import * as tus from 'tus-js-client';

/** Remembered upload addresses, as the page keeps them in its persistent storage. */
export class MemoryUrlStorage implements tus.UrlStorage {
  readonly entries = new Map<string, tus.PreviousUpload & { urlStorageKey: string; fingerprint: string }>();
  private next = 0;
  async findAllUploads() {
    return [...this.entries.values()];
  }
  async findUploadsByFingerprint(fingerprint: string) {
    return [...this.entries.values()].filter((entry) => entry.fingerprint === fingerprint);
  }
  async removeUpload(key: string) {
    this.entries.delete(key);
  }
  async addUpload(fingerprint: string, upload: tus.PreviousUpload) {
    const key = `tus::${fingerprint}::${++this.next}`;
    this.entries.set(key, { ...upload, urlStorageKey: key, fingerprint });
    return key;
  }
}

export interface UploadOptions {
  baseUrl: string;
  anonKey: string;
  client: SupabaseClient;
  bucket: string;
  path: string;
  data: Buffer;
  fingerprintId: string;
  urlStorage: MemoryUrlStorage;
  onProgress?: (sent: number, total: number) => void;
  retryDelays?: number[];
}

export interface RunningUpload {
  upload: tus.Upload;
  /** Settles when the upload succeeds or fails for good. */
  completion: Promise<void>;
}

/** Starts (or resumes, by fingerprint) an upload. */
export async function startUpload(options: UploadOptions): Promise<RunningUpload> {
  let settle!: { resolve: () => void; reject: (error: Error) => void };
  const completion = new Promise<void>((resolve, reject) => (settle = { resolve, reject }));
  const upload = new tus.Upload(options.data, {
    endpoint: `${options.baseUrl}/storage/v1/upload/resumable`,
    chunkSize: 6291456,
    uploadDataDuringCreation: true,
    retryDelays: options.retryDelays ?? [0, 1000, 3000, 5000, 10000],
    removeFingerprintOnSuccess: true,
    urlStorage: options.urlStorage,
    storeFingerprintForResuming: true,
    fingerprint: async () => [options.baseUrl, options.bucket, options.path, options.fingerprintId].join('/'),
    metadata: { bucketName: options.bucket, objectName: options.path, contentType: 'application/octet-stream', cacheControl: '3600' },
    onBeforeRequest: async (request) => {
      const { data } = await options.client.auth.getSession();
      if (!data.session) throw new Error('Bitte erneut anmelden und den Upload fortsetzen.');
      request.setHeader('authorization', `Bearer ${data.session.access_token}`);
      request.setHeader('apikey', options.anonKey);
    },
    onProgress: options.onProgress,
    onSuccess: () => settle.resolve(),
    onError: (error) => settle.reject(error),
  });
  const previous = await upload.findPreviousUploads();
  const resumable = previous.find((entry) => entry.uploadUrl?.startsWith(`${options.baseUrl}/`));
  if (resumable) upload.resumeFromPreviousUpload(resumable);
  upload.start();
  return { upload, completion };
}

/** The HTTP status of a failed upload (0 without a response). */
export function statusOf(error: unknown): number {
  return (error as tus.DetailedError).originalResponse?.getStatus() ?? 0;
}
