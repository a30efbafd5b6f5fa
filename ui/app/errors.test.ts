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
    ['the auth client’s retryable server failure', Object.assign(new Error('Service Unavailable'), { name: 'AuthRetryableFetchError', status: 503 }), 'Auf dem Server ist ein Fehler aufgetreten. Bitte versuche es später erneut.'],
    ['the auth client’s gateway time-out', Object.assign(new Error('Gateway Timeout'), { name: 'AuthRetryableFetchError', status: 504 }), 'Der Server hat nicht rechtzeitig geantwortet. Bitte versuche es gleich noch einmal.'],
    ['the auth client’s answer that is not the service’s', Object.assign(new Error('Unexpected token < in JSON'), { name: 'AuthUnknownError', status: 502 }), 'Auf dem Server ist ein Fehler aufgetreten. Bitte versuche es später erneut.'],
    ['the data client’s wrapped network failure', { message: 'TypeError: Load failed', details: '', hint: '', code: '' }, NETWORK],
    ['another TypeError', new TypeError("Cannot read properties of undefined (reading 'x')"), "Cannot read properties of undefined (reading 'x')"],
    ['an unknown code with a message', { code: 'brand_new_code', message: 'Something new' }, 'Something new'],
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

const EXPIRED = 'Deine Anmeldung ist abgelaufen. Bitte melde dich erneut an.';
const TIMEOUT = 'Der Server hat nicht rechtzeitig geantwortet. Bitte versuche es gleich noch einmal.';
const TOO_LARGE = 'Die Datei ist zu groß für diesen Server.';
const MISSING = 'Die Datei wurde auf dem Server nicht gefunden.';
const NO_ACCESS = 'Dafür fehlt dir der Zugriff. Bitte prüfe, ob du noch zur Gruppe gehörst.';

/** An error as the service client raises it: its class name and the fields it carries. */
const clientError = (name: string, message: string, fields: object) => Object.assign(new Error(message), { name, ...fields });
const auth = (code: string, message: string, status = 400, fields: object = {}) => clientError('AuthApiError', message, { code, status, ...fields });
const storage = (statusCode: string, message: string) => clientError('StorageApiError', message, { status: 400, statusCode });

// The codes a hosted project documents, with the messages it sends beside them.
describe('errorMessage of the hosted service’s documented codes', () => {
  it.each([
    ['email_address_invalid', auth('email_address_invalid', 'Email address "mia@exam" is invalid'), 'Diese E-Mail-Adresse ist ungültig. Bitte prüfe die Schreibweise, etwa name@beispiel.de.'],
    ['email_exists', auth('email_exists', 'A user with this email address has already been registered', 422), 'Für diese E-Mail gibt es schon ein Konto. Bitte melde dich an.'],
    ['weak_password, length', auth('weak_password', 'Password should be at least 8 characters.', 422, { reasons: ['length'] }), 'Das Passwort ist zu kurz. Es braucht mindestens 8 Zeichen.'],
    ['weak_password, characters', auth('weak_password', 'Password should contain at least one character of each: abc, ABC, 123', 422, { reasons: ['characters'] }), 'Das Passwort ist zu leicht zu erraten. Mische Groß- und Kleinbuchstaben, Ziffern und Sonderzeichen.'],
    ['weak_password, leaked', auth('weak_password', 'Password is known to be weak and easy to guess, please choose a different one.', 422, { reasons: ['pwned'] }), 'Dieses Passwort ist aus Datenlecks bekannt. Bitte wähle ein anderes.'],
    ['signup_disabled', auth('signup_disabled', 'Signups not allowed for this instance', 422), 'Neue Konten sind auf diesem Server gerade nicht möglich. Bitte wende dich an den Gruppenhost.'],
    ['email_address_not_authorized', auth('email_address_not_authorized', 'Email address not authorized', 422), 'Für diese E-Mail-Adresse ist auf diesem Server kein neues Konto freigegeben. Bitte wende dich an den Gruppenhost.'],
    ['email_not_confirmed', auth('email_not_confirmed', 'Email not confirmed'), 'Deine E-Mail-Adresse ist noch nicht bestätigt. Bestätige sie oder wende dich an den Gruppenhost.'],
    ['session_expired', auth('session_expired', 'Session expired', 403), EXPIRED],
    ['session_not_found', auth('session_not_found', 'Session from session_id claim in JWT does not exist', 403), EXPIRED],
    ['refresh_token_not_found', auth('refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found'), EXPIRED],
    ['the client’s missing session', clientError('AuthSessionMissingError', 'Auth session missing!', { code: undefined, status: 400 }), EXPIRED],
    ['same_password', auth('same_password', 'New password should be different from the old password.', 422), 'Das neue Passwort muss sich vom bisherigen unterscheiden.'],
    ['request_timeout', auth('request_timeout', 'Processing this request timed out, please retry after a moment.', 504), TIMEOUT],
    ['unexpected_failure', auth('unexpected_failure', 'Unexpected failure, please check server logs for more information', 500), 'Auf dem Server ist ein Fehler aufgetreten. Bitte versuche es später erneut.'],
    ['a feature Lyrafold does not use', auth('mfa_totp_enroll_not_enabled', 'MFA enroll is disabled for TOTP', 422), 'Diese Funktion bietet Lyrafold nicht an.'],
    ['storage, too large (status text)', storage('413', 'The object exceeded the maximum allowed size'), TOO_LARGE],
    ['storage, too large (code)', storage('EntityTooLarge', 'The object exceeded the maximum allowed size'), TOO_LARGE],
    ['storage, not found', storage('404', 'Object not found'), MISSING],
    ['storage, no such bucket (code)', storage('NoSuchBucket', 'Bucket not found'), MISSING],
    ['storage, refused by the access rules', storage('403', 'new row violates row-level security policy'), NO_ACCESS],
    ['storage, expired token', storage('400', 'jwt expired'), EXPIRED],
    ['storage, malformed token', storage('400', 'Invalid Compact JWS'), EXPIRED],
    ['storage, database time-out', storage('DatabaseTimeout', 'timeout acquiring a connection'), TIMEOUT],
    ['storage, another refusal', storage('400', 'Invalid key: a//b'), 'Der Server hat die Angaben nicht angenommen. Bitte prüfe sie und versuche es erneut.'],
    ['storage, no answer', clientError('StorageUnknownError', 'Failed to fetch', { originalError: new TypeError('Failed to fetch') }), NETWORK],
    ['data, expired token', { code: 'PGRST303', message: 'JWT expired', details: null, hint: null }, EXPIRED],
    ['data, statement time-out', { code: '57014', message: 'canceling statement due to statement timeout', details: null, hint: null }, TIMEOUT],
    ['data, refused by the access rules', { code: '42501', message: 'new row violates row-level security policy for table "songs"', details: null, hint: null }, NO_ACCESS],
    ['data, a procedure’s own German refusal', { code: 'P0001', message: 'Noch nicht alle Stimmen sind abgegeben.', details: null, hint: null }, 'Noch nicht alle Stimmen sind abgegeben.'],
    ['a request given up after its time limit', new DOMException('signal timed out', 'TimeoutError'), TIMEOUT],
    ['the data client’s wrapped time-out', { message: 'TimeoutError: signal timed out', code: '' }, TIMEOUT],
    ['the data client’s wrapped abort', { message: 'AbortError: signal is aborted without reason', code: '' }, 'Die Anfrage wurde abgebrochen. Bitte erneut versuchen.'],
  ])('%s', (_, error, text) => {
    expect(errorMessage(error)).toBe(text);
  });
});
