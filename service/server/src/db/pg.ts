// PostgreSQL through a pool of connections.
import pg from 'pg';
import { actAs, type Claims, type Database, type NotificationHandler, type Queryable } from './database.js';

function queryable(client: pg.PoolClient | pg.Client): Queryable {
  return {
    async query(sql, params = []) {
      const result = await client.query(sql, params);
      return { rows: result.rows, affectedRows: result.rowCount ?? 0 };
    },
  };
}

export async function openPg(connectionString: string, poolSize = 10): Promise<Database> {
  // Values come back as text where the caller does not ask for JSON; no type guessing.
  const pool = new pg.Pool({ connectionString, max: poolSize, types: { getTypeParser: () => (value: string) => value } as pg.CustomTypesConfig });
  pool.on('error', () => undefined); // an idle connection that died is replaced on next use
  // Fail early with the server's own message when it cannot be reached.
  const probe = await pool.connect();
  probe.release();

  let listener: pg.Client | null = null;
  const handlers = new Map<string, Set<NotificationHandler>>();

  async function listenerClient(): Promise<pg.Client> {
    if (listener) return listener;
    const client = new pg.Client({ connectionString });
    await client.connect();
    client.on('notification', (message) => {
      for (const handler of handlers.get(message.channel) ?? []) handler(message.payload ?? '');
    });
    client.on('error', () => undefined);
    listener = client;
    return client;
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
    transaction(claims: Claims | null, fn) {
      return inTransaction(async (client) => {
        if (claims) {
          const { sql, params } = actAs(claims);
          await client.query(sql, params);
        }
        return fn(queryable(client));
      });
    },
    async execScript(sql) {
      await inTransaction((client) => client.query(sql));
    },
    async listen(channel, handler) {
      const client = await listenerClient();
      let set = handlers.get(channel);
      if (!set) {
        set = new Set();
        handlers.set(channel, set);
        await client.query(`listen ${pg.escapeIdentifier(channel)}`);
      }
      set.add(handler);
      return async () => {
        set.delete(handler);
        if (set.size === 0 && handlers.get(channel) === set) {
          handlers.delete(channel);
          await client.query(`unlisten ${pg.escapeIdentifier(channel)}`);
        }
      };
    },
    async close() {
      await listener?.end().catch(() => undefined);
      await pool.end();
    },
  };
}
