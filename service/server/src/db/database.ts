// One interface over the two database back ends. Every API request runs through
// `transaction`, which switches to the caller's role and sets the request's claims the way
// PostgREST does, so row-level security and the procedures' own checks decide everything.

/** The verified claims of a request's token (at least `role`). */
export interface Claims {
  role: string;
  sub?: string;
  [name: string]: unknown;
}

export interface QueryResult<Row> {
  rows: Row[];
  /** Rows changed by an insert, update or delete. */
  affectedRows: number;
}

export interface Queryable {
  query<Row = Record<string, unknown>>(sql: string, params?: unknown[]): Promise<QueryResult<Row>>;
}

export interface TransactionOptions {
  /** Refuse every write, as PostgREST does for GET and HEAD. */
  readOnly?: boolean;
}

/** Called with the payload of each notification on a channel. */
export type NotificationHandler = (payload: string) => void;

export interface Database {
  readonly kind: 'pg' | 'pglite';
  /**
   * Runs `fn` in one transaction. With claims: as the claims' role with `request.jwt.claims`
   * set (only the API roles are accepted). Without: as the service's own database user.
   * Commits when `fn` resolves, rolls back when it throws.
   */
  transaction<T>(claims: Claims | null, fn: (tx: Queryable) => Promise<T>, options?: TransactionOptions): Promise<T>;
  /**
   * Runs one statement in a transaction of its own, as `transaction(claims, (tx) =>
   * tx.query(sql, params), options)` does, with fewer round trips: PostgreSQL gets the claims
   * and the statement in one message, the embedded database in one request to its thread.
   */
  statement<Row = Record<string, unknown>>(claims: Claims | null, sql: string, params?: unknown[], options?: TransactionOptions): Promise<QueryResult<Row>>;
  /** Runs a script of several statements in one transaction as the service's own user. */
  execScript(sql: string): Promise<void>;
  /**
   * Runs several scripts in one transaction as the service's own user: all of them or, when one
   * fails, none (a `ScriptError` names which).
   */
  execScripts(scripts: string[]): Promise<void>;
  /** Listens on a notification channel (`pg_notify`); resolves to a function that stops it. */
  listen(channel: string, handler: NotificationHandler): Promise<() => Promise<void>>;
  close(): Promise<void>;
}

/** The failure of script number `index` of an `execScripts` call. */
export class ScriptError extends Error {
  constructor(
    readonly index: number,
    readonly cause: unknown,
  ) {
    super(cause instanceof Error ? cause.message : String(cause), { cause });
  }
}

/** How long one statement of an API caller may run, by back end (milliseconds). */
export const API_STATEMENT_TIMEOUT_MS = { pg: 8000, pglite: 2000 } as const;

/** The roles an API token may act as. */
export const API_ROLES = ['anon', 'authenticated', 'service_role'] as const;

/**
 * The statement that starts acting as the request's caller, with its parameters. The role is
 * checked against the API roles before it reaches SQL, and still passed as a bound value.
 * `statementTimeoutMs` bounds each statement of an anonymous or signed-in caller (the service
 * role, i.e. the processing worker, is not bounded), as a hosted project sets it per role.
 */
export function actAs(claims: Claims, options: TransactionOptions = {}, statementTimeoutMs?: number): { sql: string; params: unknown[] } {
  if (!(API_ROLES as readonly string[]).includes(claims.role)) {
    throw new Error(`role not allowed: ${String(claims.role)}`);
  }
  const params: unknown[] = [claims.role, JSON.stringify(claims), typeof claims.sub === 'string' ? claims.sub : ''];
  let sql =
    "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), set_config('request.jwt.claim.sub', $3, true)";
  if (statementTimeoutMs !== undefined && claims.role !== 'service_role') {
    params.push(`${Math.max(1, Math.floor(statementTimeoutMs))}ms`);
    sql += `, set_config('statement_timeout', $${params.length}, true)`;
  }
  if (options.readOnly) sql += ", set_config('transaction_read_only', 'on', true)";
  return { sql, params };
}

/**
 * The statements that come before a lone statement in its transaction (`Database.statement`):
 * acting as the caller, or only read-only for the service's own user.
 */
export function statementSetup(claims: Claims | null, options: TransactionOptions = {}, statementTimeoutMs?: number): { sql: string; params: unknown[] }[] {
  if (claims) return [actAs(claims, options, statementTimeoutMs)];
  return options.readOnly ? [{ sql: "select set_config('transaction_read_only', 'on', true)", params: [] }] : [];
}
