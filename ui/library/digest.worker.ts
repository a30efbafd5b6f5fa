// The digest worker: hashes the file it is sent and answers once (see fileDigest).
import { type DigestAnswer, hashFile } from './digest';

self.onmessage = async (event: MessageEvent<Blob>) => {
  let answer: DigestAnswer;
  try {
    answer = { digest: await hashFile(event.data) };
  } catch (error) {
    answer = { error: error instanceof Error ? { name: error.name, message: error.message } : { name: 'Error', message: String(error) } };
  }
  self.postMessage(answer);
};
