// The one rule that words a failed job: the worker reports what failed as a code, and the page
// says it in German here. A failure told in its own words (a decoder's message), an unknown code
// and a failure from before codes show the stored message.
import { JOB_FAILURES } from './texts';

export type JobFailureCode = keyof typeof JOB_FAILURES;

export function jobFailureText(failure: { error_code: string | null; error_message: string | null }): string | null {
  const { error_code: code, error_message: message } = failure;
  if (code !== null && Object.hasOwn(JOB_FAILURES, code)) return JOB_FAILURES[code as JobFailureCode] ?? message;
  return message;
}
