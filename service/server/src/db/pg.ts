// PostgreSQL through a pool of connections.
import pg from 'pg';
import { actAs, API_STATEMENT_TIMEOUT_MS, ScriptError, statementSetup, type Claims, type Database, type NotificationHandler, type Queryable, type QueryResult } from './database.js';

function queryable(client: pg.PoolClient | pg.Client): Queryable {
  return {
    async query(sql, params = []) {
      const result = await client.query(sql, params);
      return { rows: result.rows, affectedRows: result.rowCount ?? 0 };
    },
  };
}

/** A bound value as the wire carries it: text, or null. */
function wireValue(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'bigint' || typeof value === 'boolean') return String(value);
  throw new TypeError(`unsupported statement parameter: ${typeof value}`);
}

/** The row count of a command tag (`SELECT 3`, `INSERT 0 2`, `UPDATE 1`), 0 for none. */
function rowCountOf(tag: string): number {
  const match = / (\d+)$/.exec(tag);
  return match ? Number(match[1]) : 0;
}

/**
 * Several statements sent at once and closed by a single Sync. PostgreSQL runs everything
 * before a Sync as one implicit transaction: it commits at the Sync when all succeeded, and
 * after a failure it skips the rest up to the Sync and rolls back. So the setup (role, claims)
 * and the statement cost one round trip, and the statement never runs without its setup.
 * The rows are those of the last statement, each value as text (as the pool's type parsers).
 */
class Pipeline implements pg.Submittable {
  private step = 0;
  private fields: string[] = [];
  private readonly rows: Record<string, string | null>[] = [];
  private affectedRows = 0;
  private readonly statements: { sql: string; values: (string | null)[] }[];
  private settled = false;

  constructor(
    statements: { sql: string; params: unknown[] }[],
    private readonly done: (error: unknown, result?: QueryResult<never>) => void,
  ) {
    this.statements = statements.map(({ sql, params }) => ({ sql, values: params.map(wireValue) }));
  }

  submit(connection: pg.Connection): void {
    const last = this.statements.length - 1;
    connection.stream.cork();
    try {
      for (const [index, { sql, values }] of this.statements.entries()) {
        connection.parse({ text: sql, name: '', types: [] }, true);
        connection.bind({ portal: '', statement: '', values }, true);
        if (index === last) connection.describe({ type: 'P', name: '' }, true);
        connection.execute({ portal: '' }, true); // all rows
      }
      connection.sync();
    } finally {
      connection.stream.uncork();
    }
  }

  private get onLast(): boolean {
    return this.step === this.statements.length - 1;
  }

  private finish(error: unknown, result?: QueryResult<never>): void {
    if (this.settled) return;
    this.settled = true;
    this.done(error, result);
  }

  handleRowDescription(message: { fields: { name: string }[] }): void {
    if (this.onLast) this.fields = message.fields.map((field) => field.name);
  }

  handleDataRow(message: { fields: (string | null)[] }): void {
    if (!this.onLast) return;
    const row: Record<string, string | null> = {};
    this.fields.forEach((name, i) => (row[name] = message.fields[i] ?? null));
    this.rows.push(row);
  }

  handleCommandComplete(message: { text: string }): void {
    if (this.onLast) this.affectedRows = rowCountOf(message.text);
    this.step++;
  }

  handleEmptyQuery(): void {
    this.step++;
  }

  handlePortalSuspended(): void {
    // Every Execute asks for all rows; a suspended portal cannot happen.
  }

  handleCopyInResponse(connection: pg.Connection & { sendCopyFail(message: string): void }): void {
    connection.sendCopyFail('no data for COPY');
  }

  handleCopyData(): void {}

  handleError(error: unknown): void {
    this.finish(error);
  }

  handleReadyForQuery(): void {
    this.finish(null, { rows: this.rows as never[], affectedRows: this.affectedRows });
  }
}

export async function openPg(connectionString: string, poolSize = 20, statementTimeoutMs: number = API_STATEMENT_TIMEOUT_MS.pg): Promise<Database> {
  // Values come back as text where the caller does not ask for JSON; no type guessing.
  const pool = new pg.Pool({ connectionString, max: poolSize, types: { getTypeParser: () => (value: string) => value } as pg.CustomTypesConfig });
  pool.on('error', () => undefined); // an idle connection that died is replaced on next use
  // Fail early with the server's own message when it cannot be reached.
  const probe = await pool.connect();
  probe.release();

  let listener: pg.Client | null = null;
  let connecting: Promise<pg.Client> | null = null;
  let retry: NodeJS.Timeout | null = null;
  let closed = false;
  const handlers = new Map<string, Set<NotificationHandler>>();

  // One connection holds every LISTEN. When it breaks (a server restart, a terminated backend)
  // it is replaced and listens again on every channel; what was sent in between is lost, which
  // the pages' periodic reload covers.
  async function connectListener(): Promise<pg.Client> {
    const client = new pg.Client({ connectionString });
    client.on('notification', (message) => {
      for (const handler of handlers.get(message.channel) ?? []) handler(message.payload ?? '');
    });
    const lost = () => {
      if (listener !== client) return;
      listener = null;
      reconnectLater();
    };
    client.on('error', lost);
    client.on('end', lost);
    await client.connect();
    for (const channel of handlers.keys()) await client.query(`listen ${pg.escapeIdentifier(channel)}`);
    return client;
  }

  function listenerClient(): Promise<pg.Client> {
    if (listener) return Promise.resolve(listener);
    connecting ??= connectListener()
      .then((client) => {
        if (closed) {
          void client.end().catch(() => undefined);
          throw new Error('database closed');
        }
        listener = client;
        return client;
      })
      .finally(() => {
        connecting = null;
      });
    return connecting;
  }

  function reconnectLater(delayMs = 250) {
    if (closed || retry || handlers.size === 0) return;
    retry = setTimeout(() => {
      retry = null;
      listenerClient().catch(() => reconnectLater(Math.min(delayMs * 2, 10_000)));
    }, delayMs);
  }

  async function inTransaction<T>(fn: (client: pg.PoolClient) => Promise<T>): Promise<T> {
    const client = await pool.connect();
    let broken = false;
    try {
      await client.query('begin');
      const result = await fn(client);
      await client.query('commit');
      return result;
    } catch (error) {
      await client.query('rollback').catch(() => {
        broken = true;
      });
      throw error;
    } finally {
      client.release(broken);
    }
  }

  return {
    kind: 'pg',
    transaction(claims: Claims | null, fn, options) {
      return inTransaction(async (client) => {
        if (claims) {
          const { sql, params } = actAs(claims, options, statementTimeoutMs);
          await client.query(sql, params);
        } else if (options?.readOnly) {
          await client.query('set transaction read only');
        }
        return fn(queryable(client));
      });
    },
    async statement<Row>(claims: Claims | null, sql: string, params: unknown[] = [], options = {}) {
      const statements = [...statementSetup(claims, options, statementTimeoutMs), { sql, params }];
      const client = await pool.connect();
      let broken = false;
      try {
        return await new Promise<QueryResult<Row>>((resolve, reject) => {
          client.query(new Pipeline(statements, (error, result) => {
            // A database's refusal leaves the connection usable; anything else means it broke.
            if (error) {
              broken = !(error instanceof pg.DatabaseError);
              reject(error);
            } else resolve(result as QueryResult<Row>);
          }));
        });
      } finally {
        client.release(broken);
      }
    },
    async execScript(sql) {
      await inTransaction((client) => client.query(sql));
    },
    async execScripts(scripts) {
      await inTransaction(async (client) => {
        for (const [index, sql] of scripts.entries()) {
          try {
            await client.query(sql);
          } catch (error) {
            throw new ScriptError(index, error);
          }
        }
      });
    },
    async listen(channel, handler) {
      const client = await listenerClient();
      let set = handlers.get(channel);
      if (!set) {
        set = new Set();
        handlers.set(channel, set);
        // A connection that broke meanwhile listens again when it is replaced.
        await client.query(`listen ${pg.escapeIdentifier(channel)}`).catch((error: unknown) => {
          if (listener === client) throw error;
        });
      }
      set.add(handler);
      return async () => {
        set.delete(handler);
        if (set.size === 0 && handlers.get(channel) === set) {
          handlers.delete(channel);
          await listener?.query(`unlisten ${pg.escapeIdentifier(channel)}`).catch(() => undefined);
        }
      };
    },
    async close() {
      closed = true;
      if (retry) clearTimeout(retry);
      const client = listener;
      listener = null;
      await client?.end().catch(() => undefined);
      await pool.end();
    },
  };
}
