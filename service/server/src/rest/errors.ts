// Errors in the PostgREST shape `{code, details, hint, message}` with its status codes.

export class RestError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details: string | null = null,
    readonly hint: string | null = null,
    readonly headers: Record<string, string> = {},
  ) {
    super(message);
  }

  body() {
    return { code: this.code, details: this.details, hint: this.hint, message: this.message };
  }
}

interface DatabaseErrorLike {
  code?: unknown;
  message?: unknown;
  detail?: unknown;
  hint?: unknown;
}

/** The HTTP status PostgREST gives a database error code. */
export function statusOfSqlState(code: string, authenticated: boolean): number {
  const custom = /^PT(\d{3})$/.exec(code);
  if (custom) return Number(custom[1]);
  const exact: Record<string, number> = {
    '23503': 409, '23505': 409, '25006': 405, '53400': 500, P0001: 400, '42883': 404, '42P01': 404,
    '42501': authenticated ? 403 : 401,
  };
  if (exact[code] !== undefined) return exact[code]!;
  const byClass: Record<string, number> = {
    '08': 503, '09': 500, '0L': 403, '0P': 403, '25': 500, '28': 403, '2D': 500, '38': 500, '39': 500,
    '3B': 500, '40': 500, '53': 503, '54': 500, '55': 500, '57': 500, '58': 500, F0: 500, HV: 500, P0: 500, XX: 500,
  };
  return byClass[code.slice(0, 2)] ?? 400;
}

/** A database error as PostgREST reports it; anything else becomes a plain server error. */
export function fromDatabaseError(error: unknown, authenticated: boolean): RestError {
  if (error instanceof RestError) return error;
  const e = (error ?? {}) as DatabaseErrorLike;
  if (typeof e.code === 'string' && /^[0-9A-Z]{5}$/.test(e.code)) {
    const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
    return new RestError(statusOfSqlState(e.code, authenticated), e.code, String(e.message ?? ''), text(e.detail), text(e.hint));
  }
  return new RestError(500, 'PGRST000', 'Internal server error');
}

export const parseError = (what: string, value: string, details: string | null = null) =>
  new RestError(400, 'PGRST100', `failed to parse ${what} parameter (${value})`, details);
