// The embedded database: PGlite stored in a folder, run in a thread of its own
// (`pglite_worker.ts`). It has one connection, so transactions (and everything else) take
// turns. Each caller has a line of its own and the lines take turns, so many requests of one
// caller do not push back another's: a request waits for at most one transaction of each other
// caller that is waiting too. PGlite has no working statement timeout (nothing can interrupt a
// statement in it), so a statement of an API caller that runs past its limit ends the thread:
// the transaction is lost as in a crash and a new thread opens the same folder.
import { Worker } from 'node:worker_threads';
import { actAs, API_STATEMENT_TIMEOUT_MS, ScriptError, statementSetup, type Claims, type Database, type NotificationHandler, type Queryable, type QueryResult } from './database.js';
import type { WorkerMessage, WorkerRequest } from './pglite_worker.js';

/** Runs tasks one at a time: in order within a line, one line after another round the lines. */
export class FairQueue {
  private readonly lines = new Map<string, Array<() => Promise<void>>>();
  private running = false;
  private idleWaiters: Array<() => void> = [];

  run<T>(line: string, task: () => Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const waiting = this.lines.get(line);
      const entry = () => task().then(resolve, reject);
      if (waiting) waiting.push(entry);
      else this.lines.set(line, [entry]);
      if (!this.running) void this.drain();
    });
  }

  /** Resolves once nothing runs or waits. */
  idle(): Promise<void> {
    if (!this.running && this.lines.size === 0) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  private async drain(): Promise<void> {
    this.running = true;
    // A Map iterates in insertion order: the line served is moved to the end.
    for (let next = this.lines.entries().next(); !next.done; next = this.lines.entries().next()) {
      const [line, tasks] = next.value;
      const task = tasks.shift()!;
      this.lines.delete(line);
      if (tasks.length) this.lines.set(line, tasks);
      await task();
      // Requests of this caller that came while it ran wait behind the others.
      const later = this.lines.get(line);
      if (later) {
        this.lines.delete(line);
        this.lines.set(line, later);
      }
    }
    this.running = false;
    for (const resolve of this.idleWaiters.splice(0)) resolve();
  }
}

/** The line of a transaction: its caller, or the service itself. */
const lineOf = (claims: Claims | null) => (claims ? `${claims.role}:${typeof claims.sub === 'string' ? claims.sub : ''}` : '');

/** The error a statement past its time limit ends with, as PostgreSQL words it. */
function timeoutError(): Error {
  return Object.assign(new Error('canceling statement due to statement timeout'), { code: '57014', severity: 'ERROR' });
}

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };
type Body<R> = R extends unknown ? Omit<R, 'id'> : never;

/** The database thread: requests and their answers, its notifications, and its replacement. */
class DatabaseThread {
  private worker!: Worker;
  private ready!: Promise<void>;
  private readonly pending = new Map<number, Pending>();
  private nextId = 0;
  /** Counts the threads started; a transaction belongs to the one it began in. */
  generation = 0;
  readonly handlers = new Map<string, Set<NotificationHandler>>();

  constructor(private readonly dataDir: string | undefined) {
    this.generation++;
    this.start();
  }

  opened(): Promise<void> {
    return this.ready;
  }

  private start(): void {
    const worker = new Worker(new URL('./pglite_worker.js', import.meta.url), { workerData: { dataDir: this.dataDir, lyrafoldPglite: true } });
    this.worker = worker;
    this.ready = new Promise<void>((resolve, reject) => {
      worker.on('message', (message: WorkerMessage) => {
        if ('ready' in message) resolve();
        else if ('failed' in message) reject(Object.assign(new Error(String(message.failed.message)), message.failed));
        else if ('channel' in message) {
          for (const handler of this.handlers.get(message.channel) ?? []) handler(message.payload);
        } else {
          const waiting = this.pending.get(message.id);
          this.pending.delete(message.id);
          if (message.error) waiting?.reject(Object.assign(new Error(String(message.error.message)), message.error));
          else waiting?.resolve(message.value);
        }
      });
      worker.on('error', (error) => {
        reject(error);
        this.failAll(error);
      });
      worker.on('exit', () => {
        reject(new Error('database thread ended'));
        // A thread that ended by itself (e.g. out of memory) is replaced.
        if (this.worker === worker) {
          this.failAll(new Error('database thread ended'));
          void this.replace();
        }
      });
    });
    // Channels listened on before a replacement are listened on again.
    this.ready = this.ready.then(async () => {
      for (const channel of this.handlers.keys()) await this.send({ op: 'listen', channel });
    });
    this.ready.catch(() => undefined);
  }

  private failAll(error: unknown): void {
    for (const waiting of this.pending.values()) waiting.reject(error);
    this.pending.clear();
  }

  private send(body: Body<WorkerRequest>, timeoutMs?: number): Promise<unknown> {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      this.pending.set(id, {
        resolve: (value) => { clearTimeout(timer); resolve(value); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      });
      if (timeoutMs !== undefined) {
        timer = setTimeout(() => {
          this.pending.delete(id);
          reject(timeoutError());
          void this.replace();
        }, timeoutMs);
      }
      this.worker.postMessage({ id, ...body });
    });
  }

  /** Sends a request once the thread is open; `timeoutMs` bounds how long it may run. */
  async request(body: Body<WorkerRequest>, timeoutMs?: number): Promise<unknown> {
    await this.ready;
    return this.send(body, timeoutMs);
  }

  /** Ends the thread (with whatever it was doing) and opens the database in a new one. */
  replace(): Promise<void> {
    const old = this.worker;
    this.worker = undefined as never;
    this.generation++;
    const replaced = (async () => {
      await old.terminate();
      this.failAll(timeoutError());
      this.start();
      await this.ready;
    })();
    this.ready = replaced;
    replaced.catch(() => undefined);
    return replaced;
  }

  async close(): Promise<void> {
    await this.request({ op: 'close' }).catch(() => undefined);
    const worker = this.worker;
    this.worker = undefined as never;
    await worker.terminate();
  }
}

export async function openPglite(dataDir: string | undefined, statementTimeoutMs: number = API_STATEMENT_TIMEOUT_MS.pglite): Promise<Database> {
  const thread = new DatabaseThread(dataDir);
  await thread.opened();
  const queue = new FairQueue();

  const query = async <Row>(sql: string, params: unknown[] = [], timeoutMs?: number): Promise<QueryResult<Row>> =>
    (await thread.request({ op: 'query', sql, params }, timeoutMs)) as QueryResult<Row>;

  /** Runs `fn` between begin and commit; a thread replaced meanwhile ends the transaction. */
  async function inTransaction<T>(fn: (run: (sql: string, params?: unknown[]) => Promise<QueryResult<never>>) => Promise<T>, timeoutMs?: number): Promise<T> {
    await thread.opened();
    const generation = thread.generation;
    const run = async (sql: string, params: unknown[] = []) => {
      if (thread.generation !== generation) throw timeoutError();
      return query<never>(sql, params, timeoutMs);
    };
    await query('begin');
    try {
      const result = await fn(run);
      if (thread.generation !== generation) throw timeoutError();
      await query('commit');
      return result;
    } catch (error) {
      if (thread.generation === generation) await query('rollback').catch(() => undefined);
      throw error;
    }
  }

  return {
    kind: 'pglite',
    transaction(claims: Claims | null, fn, options) {
      // The service role (the processing worker) and the service itself are not limited.
      const timeoutMs = claims && claims.role !== 'service_role' ? statementTimeoutMs : undefined;
      return queue.run(lineOf(claims), () =>
        inTransaction(async (run) => {
          if (claims) {
            const { sql, params } = actAs(claims, options);
            await run(sql, params);
          } else if (options?.readOnly) {
            await run('set transaction read only');
          }
          return fn({ query: (sql, params) => run(sql, params) } as Queryable);
        }, timeoutMs),
      );
    },
    statement<Row>(claims: Claims | null, sql: string, params: unknown[] = [], options = {}) {
      const timeoutMs = claims && claims.role !== 'service_role' ? statementTimeoutMs : undefined;
      return queue.run(lineOf(claims), async () =>
        (await thread.request({ op: 'statement', setup: statementSetup(claims, options), sql, params }, timeoutMs)) as QueryResult<Row>);
    },
    async execScript(sql) {
      await queue.run('', () => inTransaction(() => thread.request({ op: 'exec', sql })));
    },
    async execScripts(scripts) {
      await queue.run('', () =>
        inTransaction(async () => {
          for (const [index, sql] of scripts.entries()) {
            try {
              await thread.request({ op: 'exec', sql });
            } catch (error) {
              throw new ScriptError(index, error);
            }
          }
        }),
      );
    },
    async listen(channel, handler) {
      let set = thread.handlers.get(channel);
      if (!set) {
        set = new Set();
        thread.handlers.set(channel, set);
        await queue.run('', () => thread.request({ op: 'listen', channel }));
      }
      set.add(handler);
      const handlers = set;
      return async () => {
        handlers.delete(handler);
        if (handlers.size === 0 && thread.handlers.get(channel) === handlers) {
          thread.handlers.delete(channel);
          await queue.run('', () => thread.request({ op: 'unlisten', channel }));
        }
      };
    },
    async close() {
      // After everything that was asked before.
      await queue.idle();
      await queue.run('', () => thread.close());
    },
  };
}
