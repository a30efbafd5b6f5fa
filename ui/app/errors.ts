// The one rule that turns any error of the page into the German text shown.
import { ERRORS } from './texts';

const NETWORK_FAILURE = /^(failed to fetch|networkerror|load failed|fetch failed)/i;

const BY_CODE: Record<string, string> = {
  invalid_credentials: ERRORS.invalidCredentials,
  user_already_exists: ERRORS.userExists,
  over_request_rate_limit: ERRORS.rateLimited,
  over_email_send_rate_limit: ERRORS.rateLimited,
};

/**
 * The engine's "request could not be sent", also when the service client passes it on
 * wrapped: its auth part as a retryable fetch error with status 0, its data part as a
 * message "TypeError: " + the engine's message.
 */
function isNetworkFailure(error: object, message: unknown): boolean {
  if (typeof message !== 'string') return false;
  if (error instanceof TypeError) return NETWORK_FAILURE.test(message);
  const { name, status } = error as { name?: unknown; status?: unknown };
  if (name === 'AuthRetryableFetchError' && status === 0) return NETWORK_FAILURE.test(message);
  return message.startsWith('TypeError: ') && NETWORK_FAILURE.test(message.slice('TypeError: '.length));
}

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && Object.hasOwn(BY_CODE, code)) return BY_CODE[code]!;
    if (isNetworkFailure(error, message)) {
      return ERRORS.offline;
    }
    // An empty message would show nothing at all; it falls through to the general text.
    if (message !== undefined && message !== null && String(message) !== '') return String(message);
  }
  return ERRORS.general;
}
