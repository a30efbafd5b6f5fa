// The one rule that turns any error of the page into the German text shown.

const NETWORK_FAILURE = /^(failed to fetch|networkerror|load failed|fetch failed)/i;

const BY_CODE: Record<string, string> = {
  invalid_credentials: 'E-Mail oder Passwort stimmen nicht. Bitte prüfe beide Angaben.',
  user_already_exists: 'Für diese E-Mail gibt es schon ein Konto. Bitte melde dich an.',
  over_request_rate_limit: 'Zu viele Versuche. Bitte warte kurz und versuche es erneut.',
  over_email_send_rate_limit: 'Zu viele Versuche. Bitte warte kurz und versuche es erneut.',
};

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && Object.hasOwn(BY_CODE, code)) return BY_CODE[code]!;
    if (error instanceof TypeError && NETWORK_FAILURE.test(error.message)) {
      return 'Die Verbindung zum Server fehlt. Prüfe dein Internet und versuche es erneut.';
    }
    // An empty message would show nothing at all; it falls through to the general text.
    if (message !== undefined && message !== null && String(message) !== '') return String(message);
  }
  return 'Das hat nicht geklappt. Bitte erneut versuchen.';
}
