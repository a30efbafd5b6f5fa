import { describe, expect, it } from 'vitest';
import { errorMessage } from './errors';

const NETWORK = 'Die Verbindung zum Server fehlt. Prüfe dein Internet und versuche es erneut.';
const GENERAL = 'Das hat nicht geklappt. Bitte erneut versuchen.';

class CodedError extends Error {
  constructor(
    message: string,
    readonly code: string,
  ) {
    super(message);
  }
}

describe('errorMessage', () => {
  it.each([
    ['a text, unchanged', 'Audio-Status nicht verfügbar.', 'Audio-Status nicht verfügbar.'],
    ['an empty text, unchanged', '', ''],
    ['invalid_credentials', new CodedError('Invalid login credentials', 'invalid_credentials'), 'E-Mail oder Passwort stimmen nicht. Bitte prüfe beide Angaben.'],
    ['user_already_exists', { code: 'user_already_exists', message: 'User already registered' }, 'Für diese E-Mail gibt es schon ein Konto. Bitte melde dich an.'],
    ['over_request_rate_limit', { code: 'over_request_rate_limit' }, 'Zu viele Versuche. Bitte warte kurz und versuche es erneut.'],
    ['over_email_send_rate_limit', { code: 'over_email_send_rate_limit' }, 'Zu viele Versuche. Bitte warte kurz und versuche es erneut.'],
    ['Chromium network failure', new TypeError('Failed to fetch'), NETWORK],
    ['Firefox network failure', new TypeError('NetworkError when attempting to fetch resource.'), NETWORK],
    ['WebKit network failure', new TypeError('Load failed'), NETWORK],
    ['Node network failure, other case', new TypeError('FETCH FAILED'), NETWORK],
    ['a network word that is not a TypeError', new Error('Failed to fetch'), 'Failed to fetch'],
    ['the auth client’s wrapped network failure', Object.assign(new Error('Failed to fetch'), { name: 'AuthRetryableFetchError', status: 0 }), NETWORK],
    ['the auth client’s retryable server failure', Object.assign(new Error('Service Unavailable'), { name: 'AuthRetryableFetchError', status: 503 }), 'Service Unavailable'],
    ['the data client’s wrapped network failure', { message: 'TypeError: Load failed', details: '', hint: '', code: '' }, NETWORK],
    ['the data client’s wrapped abort', { message: 'AbortError: signal is aborted without reason', code: '' }, 'AbortError: signal is aborted without reason'],
    ['another TypeError', new TypeError("Cannot read properties of undefined (reading 'x')"), "Cannot read properties of undefined (reading 'x')"],
    ['a time-out', new DOMException('signal timed out', 'TimeoutError'), 'signal timed out'],
    ['an unknown code with a message', { code: 'weak_password', message: 'Password should be longer' }, 'Password should be longer'],
    ['a code that names an object property', { code: 'toString' }, GENERAL],
    ['a service error object', { message: 'Diese Einladung ist ungültig oder abgelaufen.', details: null }, 'Diese Einladung ist ungültig oder abgelaufen.'],
    ['an object with an empty message', { message: '' }, GENERAL],
    ['an object without message', { status: 500 }, GENERAL],
    ['null', null, GENERAL],
    ['undefined', undefined, GENERAL],
    ['a number', 42, GENERAL],
  ])('%s', (_, error, text) => {
    expect(errorMessage(error)).toBe(text);
  });
});
