// The change feed (`/realtime/v1/websocket`): the Phoenix channel protocol the realtime client
// speaks (serializer 1.0.0 objects or 2.0.0 arrays, by the `vsn` parameter), with
// `postgres_changes` bindings. Each captured change is read again as every subscriber that
// bound to it, so row-level security decides who hears of it; whoever may not read the row
// gets nothing at all. The feed holds the sockets (each a Connection, connection.ts) and hands
// out the changes; the wire frames are in frames.ts, the bindings in bindings.ts.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocketServer } from 'ws';
import type { ServiceContext } from '../context.js';
import type { Claims, Queryable } from '../db/database.js';
import { matches, type Binding } from './bindings.js';
import { CHANGES_CHANNEL, installCapture, publishedTables, type ChangeNotice, type PublishedTable } from './capture.js';
import { Connection, UserSockets, type Channel, type FeedScope } from './connection.js';
import { changeFrame, serializerOf } from './frames.js';

export const FEED_PATH = '/realtime/v1/websocket';
/** A socket silent for this long (no heartbeat) is closed. */
const IDLE_MS = 90_000;
/**
 * Tables whose rows only their owner may read while others see some of them: a deletion, which
 * can no longer be checked against the row, goes only to the user the named column holds.
 */
const DELETIONS_FOR_OWNER: Record<string, string> = { takes: 'user_id' };

export class ChangeFeed {
  private readonly connections = new Set<Connection>();
  private readonly wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });
  private tables = new Map<string, PublishedTable>();
  private nextBinding = 1;
  private readonly scope: FeedScope;
  private stopListening?: () => Promise<void>;
  private stopSessionWatch?: () => void;
  private idleTimer?: NodeJS.Timeout;
  /** Changes are handed out one after another, in commit order. */
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly ctx: ServiceContext) {
    this.scope = { ctx, users: new UserSockets(), tables: () => this.tables, nextBindingId: () => this.nextBinding++ };
  }

  async start(): Promise<void> {
    await installCapture(this.ctx.db);
    this.tables = await publishedTables(this.ctx.db);
    this.stopSessionWatch = this.ctx.sessions.onEnded((ids) => {
      const ended = new Set(ids);
      for (const connection of this.connections) connection.endSessions(ended);
    });
    this.stopListening = await this.ctx.db.listen(CHANGES_CHANNEL, (payload) => {
      let notice: ChangeNotice;
      try {
        notice = JSON.parse(payload) as ChangeNotice;
      } catch {
        return;
      }
      this.queue = this.queue.then(() => this.dispatch(notice)).catch(() => undefined);
    });
    this.idleTimer = setInterval(() => {
      const now = Date.now();
      for (const connection of this.connections) if (connection.silentFor(now) > IDLE_MS) connection.terminate();
    }, IDLE_MS / 3);
    this.idleTimer.unref();
  }

  /** Drops every socket (the clients reconnect to whatever answers next). */
  dropSockets(): void {
    for (const connection of this.connections) connection.terminate();
  }

  async stop(): Promise<void> {
    clearInterval(this.idleTimer);
    this.stopSessionWatch?.();
    this.dropSockets();
    await this.stopListening?.().catch(() => undefined);
    await this.queue;
    this.wss.close();
  }

  /** Number of open sockets. */
  get size(): number {
    return this.connections.size;
  }

  /** Takes over an upgrade request for the feed's path; refuses calls without an API key. */
  upgrade(request: IncomingMessage, socket: Duplex, head: Buffer): void {
    const url = new URL(request.url ?? '/', 'http://localhost');
    const header = request.headers.apikey;
    const key = url.searchParams.get('apikey') ?? (typeof header === 'string' ? header : undefined);
    if (!this.ctx.isApiKey(key)) {
      socket.end('HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\nconnection: close\r\n\r\n{"message":"Invalid API key"}');
      return;
    }
    const serializer = serializerOf(url.searchParams.get('vsn'));
    this.wss.handleUpgrade(request, socket, head, (ws) => {
      const connection = new Connection(ws, serializer, this.scope);
      this.connections.add(connection);
      ws.on('close', () => this.connections.delete(connection));
    });
  }

  /**
   * Hands one change to every subscriber that bound to it and may read the row. Channels whose
   * filter on a key column (a band, a session) the change's keys already rule out are passed
   * over without a read, and each remaining identity reads the row once, all of them at once.
   */
  private async dispatch(notice: ChangeNotice): Promise<void> {
    const table = this.tables.get(notice.table);
    if (!table || notice.schema !== 'public') return;
    const keys = notice.keys;
    const wanted = (b: Binding) =>
      (b.event === '*' || b.event === notice.type) && (b.table === '*' || b.table === notice.table) &&
      !(keys && b.test && b.test.column in keys && !matches(b, notice, keys));
    const readers = new Map<string, Promise<Record<string, unknown> | null>>();
    const deliveries: { connection: Connection; channel: Channel; read: Promise<Record<string, unknown> | null> }[] = [];
    for (const connection of this.connections) {
      for (const channel of connection.subscriptions()) {
        if (!channel.bindings.some(wanted)) continue;
        const identity = JSON.stringify([channel.claims.role, channel.claims.sub ?? null]);
        let read = readers.get(identity);
        if (!read) {
          read = this.readAs(channel.claims, table, notice).catch(() => null);
          readers.set(identity, read);
        }
        deliveries.push({ connection, channel, read });
      }
    }
    for (const { connection, channel, read } of deliveries) {
      const row = await read;
      if (!row) continue;
      const ids = channel.bindings.filter((b) => matches(b, notice, row)).map((b) => b.id);
      if (ids.length === 0) continue;
      connection.send(changeFrame(channel.topic, ids, notice, table.columns, row));
    }
  }

  /**
   * The changed row as the subscriber sees it, or null when they may not see it. A deleted
   * row can no longer be read; it counts as visible to whoever may still see its band (or, for
   * the tables above, to its owner).
   */
  private async readAs(claims: Claims, table: PublishedTable, notice: ChangeNotice): Promise<Record<string, unknown> | null> {
    return this.ctx.db.transaction(claims, async (tx: Queryable) => {
      if (notice.type === 'DELETE') {
        const group = notice.old?.group_id;
        if (typeof group !== 'string') return null;
        const owner = DELETIONS_FOR_OWNER[table.name];
        if (owner && claims.role !== 'service_role' && notice.old?.[owner] !== claims.sub) return null;
        const { rows } = await tx.query('select 1 from public.groups where id = $1', [group]);
        return rows.length > 0 ? (notice.old ?? {}) : null;
      }
      const where = table.primaryKey.map((column, i) => `t.${quote(column)} = $${i + 1}`).join(' and ');
      const params = table.primaryKey.map((column) => {
        const value = notice.pk[column];
        return value === null || value === undefined ? null : String(value);
      });
      const { rows } = await tx.query<{ r: string | Record<string, unknown> }>(
        `select row_to_json(t) as r from public.${quote(table.name)} t where ${where}`, params);
      const row = rows[0]?.r;
      if (row === undefined) return null;
      return typeof row === 'string' ? JSON.parse(row) : row;
    });
  }
}

function quote(identifier: string): string {
  return `"${identifier.replace(/"/g, '""')}"`;
}
