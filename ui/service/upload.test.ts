import { describe, expect, it } from 'vitest';
import { DetailedError } from 'tus-js-client';
import { requestFailure, shouldRetryUpload, uploadFailureText, UploadRefusal } from './upload';
import { UPLOAD } from './texts';

const request = {
  getHeader: () => undefined,
  getMethod: () => 'PATCH',
  getURL: () => 'http://127.0.0.1:54321/storage/v1/upload/resumable/abc',
};
// The errors as tus makes them: the request, the answer if any, and the cause.
const failed = (causingError: Error | null, originalResponse: object | null) =>
  Object.assign(new DetailedError('tus: request failed'), { originalRequest: request, originalResponse, causingError });
const answered = (status: number) => failed(null, { getStatus: () => status, getBody: () => '' });
const unanswered = () => failed(new Error('network'), null);
// The page's own refusals reach tus as the cause of a failed request without an answer.
const refused = (text: string) => failed(new UploadRefusal(text), null);

describe('upload failures', () => {
  it.each([
    ['no answer', unanswered(), true, UPLOAD.interrupted],
    ['500', answered(500), true, UPLOAD.interrupted],
    ['503', answered(503), true, UPLOAD.interrupted],
    ['409 conflict', answered(409), true, UPLOAD.interrupted],
    ['423 locked', answered(423), true, UPLOAD.interrupted],
    ['429 rate limit', answered(429), true, UPLOAD.interrupted],
    ['401', answered(401), false, UPLOAD.expired],
    ['403', answered(403), false, UPLOAD.forbidden],
    ['413', answered(413), false, UPLOAD.tooLarge],
    ['422 digest', answered(422), false, UPLOAD.digestMismatch],
    ['404', answered(404), false, UPLOAD.refused],
    ['400', answered(400), false, UPLOAD.refused],
    ['460 checksum', answered(460), false, UPLOAD.refused],
    ['a foreign address', refused(UPLOAD.badAddress), false, UPLOAD.badAddress],
    ['no sign-in session', refused(UPLOAD.signInAgain), false, UPLOAD.signInAgain],
  ])('%s: retried %s, finally "%s"', (_name, error, retried, text) => {
    const failure = requestFailure(error);
    expect(shouldRetryUpload(failure)).toBe(retried);
    expect(uploadFailureText(failure)).toBe(text);
  });

  it('treats a bare error as a request without an answer', () => {
    expect(requestFailure(new Error('tus: offline'))).toEqual({ refusal: null, status: 0 });
  });
});
