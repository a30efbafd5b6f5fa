// The embedded database: PGlite stored in a folder. It has one connection, so transactions
// (and everything else) take turns through one queue.
import { PGlite, type Transaction } from '@electric-sql/pglite';
import { actAs, ScriptError, type Claims, type Database, type Queryable } from './database.js';

/** Runs tasks one after another. */
class Queue {
  private tail: Promise<unknown> = Promise.resolve();
  run<T>(task: () => Promise<T>): Promise<T> {
    const result = this.tail.then(task, task);
    this.tail = result.catch(() => undefined);
    return result;
  }
}

function queryable(tx: Transaction): Queryable {
  return {
    async query(sql, params = []) {
      const result = await tx.query(sql, params, { rowMode: 'object', parsers: textParsers });
      return { rows: result.rows as never[], affectedRows: result.affectedRows ?? 0 };
    },
  };
}

// Values come back as text where the caller does not ask for JSON, as with the pg back end.
const textParsers = new Proxy({}, { get: () => (value: string) => value });

export async function openPglite(dataDir: string | undefined): Promise<Database> {
  const db = await PGlite.create(dataDir ? { dataDir } : {});
  const queue = new Queue();

  return {
    kind: 'pglite',
    transaction(claims: Claims | null, fn, options) {
      return queue.run(() =>
        db.transaction(async (tx) => {
          if (claims) {
            const { sql, params } = actAs(claims, options);
            await tx.query(sql, params);
          } else if (options?.readOnly) {
            await tx.query('set transaction read only');
          }
          return fn(queryable(tx));
        }),
      );
    },
    async execScript(sql) {
      await queue.run(() => db.transaction((tx) => tx.exec(sql)));
    },
    async execScripts(scripts) {
      await queue.run(() =>
        db.transaction(async (tx) => {
          for (const [index, sql] of scripts.entries()) {
            try {
              await tx.exec(sql);
            } catch (error) {
              throw new ScriptError(index, error);
            }
          }
        }),
      );
    },
    async listen(channel, handler) {
      const stop = await queue.run(() => db.listen(channel, handler));
      return () => queue.run(() => stop());
    },
    async close() {
      await queue.run(() => db.close());
    },
  };
}
