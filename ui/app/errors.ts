// The one rule that turns any error of the page into the German text shown.
import type { AuthError } from '@supabase/supabase-js';
import { ERRORS } from './texts';

const NETWORK_FAILURE = /^(failed to fetch|networkerror|load failed|fetch failed)/i;

/** The codes the auth client knows as literal names (its type also admits any other text). */
type Literal<T> = T extends string ? (string extends T ? never : T) : never;
type AuthCode = Literal<AuthError['code']>;

/**
 * Every code the authentication service documents. Those of features Lyrafold does not use
 * (phone, single sign-on, second factors, identity linking) get one common sentence; a code the
 * client library learns in a later version fails the build here until it has a text.
 */
const AUTH_CODES = {
  // Sign-in and account creation.
  invalid_credentials: ERRORS.invalidCredentials,
  user_already_exists: ERRORS.userExists,
  email_exists: ERRORS.userExists,
  identity_already_exists: ERRORS.userExists,
  over_request_rate_limit: ERRORS.rateLimited,
  over_email_send_rate_limit: ERRORS.rateLimited,
  over_sms_send_rate_limit: ERRORS.rateLimited,
  email_address_invalid: ERRORS.emailInvalid,
  email_address_not_authorized: ERRORS.emailNotAllowed,
  email_not_confirmed: ERRORS.emailNotConfirmed,
  provider_email_needs_verification: ERRORS.emailNotConfirmed,
  weak_password: ERRORS.passwordWeak,
  same_password: ERRORS.samePassword,
  signup_disabled: ERRORS.signupDisabled,
  invite_not_found: ERRORS.inviteInvalid,
  email_provider_disabled: ERRORS.signInMethodOff,
  provider_disabled: ERRORS.signInMethodOff,
  captcha_failed: ERRORS.checkFailed,
  user_banned: ERRORS.accountBlocked,
  user_not_found: ERRORS.accountMissing,
  // The sign-in session.
  session_not_found: ERRORS.sessionExpired,
  session_expired: ERRORS.sessionExpired,
  refresh_token_not_found: ERRORS.sessionExpired,
  refresh_token_already_used: ERRORS.sessionExpired,
  bad_jwt: ERRORS.sessionExpired,
  no_authorization: ERRORS.sessionExpired,
  reauthentication_needed: ERRORS.sessionExpired,
  reauthentication_not_valid: ERRORS.sessionExpired,
  reauth_nonce_missing: ERRORS.sessionExpired,
  not_admin: ERRORS.notAllowed,
  insufficient_aal: ERRORS.notAllowed,
  // The service itself.
  validation_failed: ERRORS.invalidInput,
  bad_json: ERRORS.invalidInput,
  request_timeout: ERRORS.timeout,
  hook_timeout: ERRORS.timeout,
  hook_timeout_after_retry: ERRORS.timeout,
  hook_payload_over_size_limit: ERRORS.serverFailure,
  hook_payload_invalid_content_type: ERRORS.serverFailure,
  unexpected_failure: ERRORS.serverFailure,
  conflict: ERRORS.general,
  // Features Lyrafold does not offer.
  phone_exists: ERRORS.unsupported,
  phone_not_confirmed: ERRORS.unsupported,
  phone_provider_disabled: ERRORS.unsupported,
  sms_send_failed: ERRORS.unsupported,
  otp_expired: ERRORS.unsupported,
  otp_disabled: ERRORS.unsupported,
  anonymous_provider_disabled: ERRORS.unsupported,
  flow_state_not_found: ERRORS.unsupported,
  flow_state_expired: ERRORS.unsupported,
  bad_code_verifier: ERRORS.unsupported,
  bad_oauth_state: ERRORS.unsupported,
  bad_oauth_callback: ERRORS.unsupported,
  oauth_provider_not_supported: ERRORS.unsupported,
  unexpected_audience: ERRORS.unsupported,
  single_identity_not_deletable: ERRORS.unsupported,
  email_conflict_identity_not_deletable: ERRORS.unsupported,
  identity_not_found: ERRORS.unsupported,
  manual_linking_disabled: ERRORS.unsupported,
  user_sso_managed: ERRORS.unsupported,
  sso_provider_not_found: ERRORS.unsupported,
  sso_domain_already_exists: ERRORS.unsupported,
  saml_provider_disabled: ERRORS.unsupported,
  saml_relay_state_not_found: ERRORS.unsupported,
  saml_relay_state_expired: ERRORS.unsupported,
  saml_idp_not_found: ERRORS.unsupported,
  saml_assertion_no_user_id: ERRORS.unsupported,
  saml_assertion_no_email: ERRORS.unsupported,
  saml_metadata_fetch_failed: ERRORS.unsupported,
  saml_idp_already_exists: ERRORS.unsupported,
  saml_entity_id_mismatch: ERRORS.unsupported,
  too_many_enrolled_mfa_factors: ERRORS.unsupported,
  mfa_factor_name_conflict: ERRORS.unsupported,
  mfa_factor_not_found: ERRORS.unsupported,
  mfa_ip_address_mismatch: ERRORS.unsupported,
  mfa_challenge_expired: ERRORS.unsupported,
  mfa_verification_failed: ERRORS.unsupported,
  mfa_verification_rejected: ERRORS.unsupported,
  mfa_phone_enroll_not_enabled: ERRORS.unsupported,
  mfa_phone_verify_not_enabled: ERRORS.unsupported,
  mfa_totp_enroll_not_enabled: ERRORS.unsupported,
  mfa_totp_verify_not_enabled: ERRORS.unsupported,
  mfa_webauthn_enroll_not_enabled: ERRORS.unsupported,
  mfa_webauthn_verify_not_enabled: ERRORS.unsupported,
  mfa_verified_factor_exists: ERRORS.unsupported,
} as const satisfies Record<AuthCode, string>;

/**
 * Codes of the data interface (PostgREST and PostgreSQL) whose own message is English. The
 * service's procedures raise German sentences under their own codes, which stay as they are.
 */
const DATA_CODES: Record<string, string> = {
  PGRST000: ERRORS.serverFailure, // the database could not be reached
  PGRST301: ERRORS.sessionExpired, // token not valid
  PGRST302: ERRORS.sessionExpired, // no token where one is needed
  PGRST303: ERRORS.sessionExpired, // token expired
  PGRST116: ERRORS.rowMissing, // not exactly the one row asked for
  PGRST413: ERRORS.tooLarge,
  '42501': ERRORS.noAccess, // refused by the tables' access rules
  '57014': ERRORS.timeout, // statement cancelled after its time limit
};

/**
 * The storage interface's codes: its documented names and the HTTP status texts that its
 * client reports in their place (`statusCode`). A status 400 stands for several codes and is
 * told apart by its message.
 */
const STORAGE_CODES: Record<string, string> = {
  EntityTooLarge: ERRORS.tooLarge,
  '413': ERRORS.tooLarge,
  NoSuchKey: ERRORS.fileMissing,
  NoSuchBucket: ERRORS.fileMissing,
  NoSuchUpload: ERRORS.fileMissing,
  '404': ERRORS.fileMissing,
  KeyAlreadyExists: ERRORS.fileExists,
  ResourceAlreadyExists: ERRORS.fileExists,
  '409': ERRORS.fileExists,
  AccessDenied: ERRORS.noAccess,
  '403': ERRORS.noAccess,
  InvalidJWT: ERRORS.sessionExpired,
  ExpiredToken: ERRORS.sessionExpired,
  '401': ERRORS.sessionExpired,
  InvalidKey: ERRORS.badFileName,
  InvalidBucketName: ERRORS.badFileName,
  ResourceLocked: ERRORS.fileBusy,
  LockTimeout: ERRORS.fileBusy,
  '423': ERRORS.fileBusy,
  SlowDown: ERRORS.rateLimited,
  '429': ERRORS.rateLimited,
  DatabaseTimeout: ERRORS.timeout,
  '504': ERRORS.timeout,
  InternalError: ERRORS.serverFailure,
  DatabaseError: ERRORS.serverFailure,
  '500': ERRORS.serverFailure,
  '502': ERRORS.serverFailure,
  '503': ERRORS.serverFailure,
};

/** Failures the auth client decides itself, without a code, by its error class. */
const AUTH_CLIENT_ERRORS: Record<string, string> = {
  AuthSessionMissingError: ERRORS.sessionExpired,
  AuthInvalidTokenResponseError: ERRORS.sessionExpired,
  AuthInvalidCredentialsError: ERRORS.invalidInput,
  // An answer that is no answer of the service (a proxy's error page, a server failure).
  AuthUnknownError: ERRORS.serverFailure,
  AuthRetryableFetchError: ERRORS.serverFailure,
};

const own = <T extends object>(map: T, key: unknown): key is keyof T => typeof key === 'string' && Object.hasOwn(map, key);

/**
 * The engine's "request could not be sent", also when the service client passes it on
 * wrapped: its auth part as a retryable fetch error with status 0, its data part as a
 * message "TypeError: " + the engine's message, its storage part as an unknown error holding
 * the engine's error.
 */
function isNetworkFailure(error: object, message: unknown): boolean {
  if (typeof message !== 'string') return false;
  if (error instanceof TypeError) return NETWORK_FAILURE.test(message);
  const { name, status, originalError } = error as { name?: unknown; status?: unknown; originalError?: unknown };
  if (name === 'AuthRetryableFetchError' && status === 0) return NETWORK_FAILURE.test(message);
  if (name === 'StorageUnknownError' && originalError instanceof TypeError) return NETWORK_FAILURE.test(message);
  return message.startsWith('TypeError: ') && NETWORK_FAILURE.test(message.slice('TypeError: '.length));
}

/** A request given up after its time limit or stopped: the engine's error, or the data client's text of it. */
function stoppedRequest(error: object, message: unknown): string | null {
  const name = (error as { name?: unknown }).name;
  const text = typeof message === 'string' ? message : '';
  if (name === 'TimeoutError' || text.startsWith('TimeoutError: ')) return ERRORS.timeout;
  if (name === 'AbortError' || text.startsWith('AbortError: ')) return ERRORS.aborted;
  return null;
}

/** Auth answers whose code covers several cases, told apart by the service's message. */
function authDetail(code: string, error: object, message: string): string | null {
  // The band's own service words its refusal (an invite needed, an address not on its list)
  // itself, in German; a hosted project says only that sign-ups are off.
  if (code === 'signup_disabled' && message !== '' && !/^signups? not allowed/i.test(message)) return message;
  if (code === 'validation_failed') {
    if (/email address/i.test(message)) return ERRORS.emailInvalid;
    if (/requires a valid password/i.test(message)) return ERRORS.passwordMissing;
    if (/password cannot be longer/i.test(message)) return ERRORS.passwordTooLong;
  }
  if (code === 'weak_password') {
    const reasons = (error as { reasons?: unknown }).reasons;
    if (Array.isArray(reasons) && reasons.includes('pwned')) return ERRORS.passwordLeaked;
    const min = /at least (\d+) characters/i.exec(message);
    if (min) return ERRORS.passwordTooShort(Number(min[1]));
  }
  return null;
}

function storageText(error: object, message: string): string | null {
  const { name, statusCode } = error as { name?: unknown; statusCode?: unknown };
  if (name !== 'StorageApiError') return null;
  // The client keeps the status text but not the code name, so a refused token (InvalidJWT,
  // also status 400) is known by its message: an expired, malformed or unverifiable token.
  if (/\bjw[ts]\b|token|signature|"exp" claim/i.test(message)) return ERRORS.sessionExpired;
  if (own(STORAGE_CODES, statusCode)) return STORAGE_CODES[statusCode]!;
  if (statusCode === '400') return ERRORS.invalidInput;
  return null;
}

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    const text = typeof message === 'string' ? message : '';
    if (own(AUTH_CODES, code)) return authDetail(code, error, text) ?? AUTH_CODES[code];
    if (isNetworkFailure(error, message)) return ERRORS.offline;
    const stopped = stoppedRequest(error, message);
    if (stopped) return stopped;
    const name = (error as { name?: unknown }).name;
    if (name === 'AuthRetryableFetchError' && (error as { status?: unknown }).status === 504) return ERRORS.timeout;
    if (own(AUTH_CLIENT_ERRORS, name)) return AUTH_CLIENT_ERRORS[name]!;
    if (own(DATA_CODES, code)) return DATA_CODES[code]!;
    const stored = storageText(error, text);
    if (stored) return stored;
    // An empty message would show nothing at all; it falls through to the general text.
    if (message !== undefined && message !== null && String(message) !== '') return String(message);
  }
  return ERRORS.general;
}

/**
 * Whether a text has the form of an e-mail address as the service checks it (something, an
 * @, a host name with a dot), at most 254 characters; checked on the page before sending.
 */
export function isEmailAddress(text: string): boolean {
  return text.length <= 254 && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text);
}

/**
 * The German text for a form field the browser's own checks refuse (the browser would word
 * it in its own language): a missing value, an address that is none, a password too short.
 */
export function fieldCheckText(input: HTMLInputElement): string {
  const { validity } = input;
  const email = input.type === 'email';
  if (validity.valueMissing) return email ? ERRORS.emailMissing : ERRORS.passwordMissing;
  if (validity.typeMismatch || validity.patternMismatch) return ERRORS.emailInvalid;
  if (validity.tooShort) return ERRORS.passwordTooShort(input.minLength);
  if (validity.tooLong) return ERRORS.passwordTooLong;
  return ERRORS.invalidInput;
}
