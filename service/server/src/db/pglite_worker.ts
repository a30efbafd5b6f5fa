// The embedded database in a thread of its own. PGlite runs each statement to its end without
// giving the thread back, and has no statement timeout (no timer can interrupt it). Here it
// blocks only this thread; the service's thread stays free, and when a statement runs past its
// limit the service ends this thread and starts a new one on the same folder (the database
// recovers as after a crash, without the unfinished transaction).
import { parentPort, workerData } from 'node:worker_threads';
import { PGlite } from '@electric-sql/pglite';

export type WorkerRequest =
  | { id: number; op: 'query'; sql: string; params: unknown[] }
  | { id: number; op: 'exec'; sql: string }
  /** One statement in a transaction of its own, after its setup (role and claims). */
  | { id: number; op: 'statement'; setup: { sql: string; params: unknown[] }[]; sql: string; params: unknown[] }
  | { id: number; op: 'listen' | 'unlisten'; channel: string }
  | { id: number; op: 'close' };

export type WorkerMessage =
  | { ready: true }
  | { failed: Record<string, unknown> }
  | { id: number; value?: unknown; error?: Record<string, unknown> }
  | { channel: string; payload: string };

/** An error as plain fields (code, message, detail, …), which a message can carry. */
export function plainError(error: unknown): Record<string, unknown> {
  if (typeof error !== 'object' || error === null) return { message: String(error) };
  const fields: Record<string, unknown> = { message: (error as Error).message };
  for (const [key, value] of Object.entries(error)) {
    if (['string', 'number', 'boolean'].includes(typeof value)) fields[key] = value;
  }
  return fields;
}

// Values come back as text where the caller does not ask for JSON, as with the pg back end.
const textParsers = new Proxy({}, { get: () => (value: string) => value });

async function serve(): Promise<void> {
  const port = parentPort!;
  const { dataDir } = workerData as { dataDir?: string };
  let db: PGlite;
  try {
    db = await PGlite.create(dataDir ? { dataDir } : {});
  } catch (error) {
    port.postMessage({ failed: plainError(error) } satisfies WorkerMessage);
    return;
  }
  const stops = new Map<string, () => Promise<void>>();
  const query = async (sql: string, params: unknown[]) => {
    const result = await db.query(sql, params, { rowMode: 'object', parsers: textParsers });
    return { rows: result.rows, affectedRows: result.affectedRows ?? 0 };
  };
  port.on('message', async (request: WorkerRequest) => {
    try {
      let value: unknown;
      if (request.op === 'query') {
        value = await query(request.sql, request.params);
      } else if (request.op === 'statement') {
        await db.query('begin');
        try {
          for (const step of request.setup) await db.query(step.sql, step.params);
          value = await query(request.sql, request.params);
          await db.query('commit');
        } catch (error) {
          await db.query('rollback').catch(() => undefined);
          throw error;
        }
      } else if (request.op === 'exec') {
        await db.exec(request.sql);
      } else if (request.op === 'listen') {
        if (!stops.has(request.channel)) {
          const channel = request.channel;
          stops.set(channel, await db.listen(channel, (payload) => port.postMessage({ channel, payload } satisfies WorkerMessage)));
        }
      } else if (request.op === 'unlisten') {
        await stops.get(request.channel)?.();
        stops.delete(request.channel);
      } else {
        await db.close();
      }
      port.postMessage({ id: request.id, value } satisfies WorkerMessage);
    } catch (error) {
      port.postMessage({ id: request.id, error: plainError(error) } satisfies WorkerMessage);
    }
  });
  port.postMessage({ ready: true } satisfies WorkerMessage);
}

if (parentPort && (workerData as { lyrafoldPglite?: boolean } | null)?.lyrafoldPglite) void serve();
