// PostgreSQL through a pool of connections.
import pg from 'pg';
import { actAs, API_STATEMENT_TIMEOUT_MS, ScriptError, type Claims, type Database, type NotificationHandler, type Queryable } from './database.js';

function queryable(client: pg.PoolClient | pg.Client): Queryable {
  return {
    async query(sql, params = []) {
      const result = await client.query(sql, params);
      return { rows: result.rows, affectedRows: result.rowCount ?? 0 };
    },
  };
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
