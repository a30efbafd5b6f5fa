// The change feed (`/realtime/v1/websocket`): the Phoenix channel protocol the realtime client
// speaks (serializer 1.0.0 objects or 2.0.0 arrays, by the `vsn` parameter), with
// `postgres_changes` bindings. Each captured change is read again as every subscriber that
// bound to it, so row-level security decides who hears of it; whoever may not read the row
// gets nothing at all.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocketServer, type RawData, type WebSocket } from 'ws';
import type { ServiceContext } from '../context.js';
import type { Claims, Queryable } from '../db/database.js';
import { CHANGES_CHANNEL, installCapture, publishedTables, type ChangeNotice, type PublishedTable } from './capture.js';

export const FEED_PATH = '/realtime/v1/websocket';
const MAX_CHANNELS = 100;
/** Sockets one user may hold channels on at once (windows, devices, a reconnect in between). */
export const MAX_SOCKETS_PER_USER = 10;
/**
 * Unsent bytes a socket may have queued. A subscriber that reads too slowly (or not at all) is
 * closed beyond this rather than buffered without end; its client reconnects, joins again and
 * the page loads its lists anew.
 */
export const MAX_BUFFERED_BYTES = 1024 * 1024;
/** A socket silent for this long (no heartbeat) is closed. */
const IDLE_MS = 90_000;
const MAX_TIMER_MS = 2 ** 31 - 1;
/**
 * Tables whose rows only their owner may read while others see some of them: a deletion, which
 * can no longer be checked against the row, goes only to the user the named column holds.
 */
const DELETIONS_FOR_OWNER: Record<string, string> = { takes: 'user_id' };

type ChangeEvent = '*' | 'INSERT' | 'UPDATE' | 'DELETE';

interface Binding {
  id: number;
  event: ChangeEvent;
  /** The binding as the client asked for it, echoed in the join reply. */
  asked: { event: unknown; schema: unknown; table: unknown; filter: unknown };
  schema: string;
  table: string;
  filter?: string;
  test?: { column: string; op: 'eq' | 'neq' | 'in'; values: string[] };
}

interface Channel {
  topic: string;
  joinRef: string | null;
  claims: Claims;
  bindings: Binding[];
  expiry?: NodeJS.Timeout;
}

interface Message {
  join_ref: string | null;
  ref: string | null;
  topic: string;
  event: string;
  payload: Record<string, unknown>;
}

class JoinError extends Error {}

/** Parses a `column=op.value` filter against the table's columns. */
function parseFilter(filter: string, table: PublishedTable | undefined): Binding['test'] {
  const match = /^([A-Za-z_][A-Za-z0-9_]*)=(eq|neq|in)\.(.*)$/s.exec(filter);
  if (!match || !table) throw new JoinError(`Invalid filter: ${filter}`);
  const [, column, op, value] = match as unknown as [string, string, 'eq' | 'neq' | 'in', string];
  if (!table.columns.some((c) => c.name === column)) throw new JoinError(`Invalid column for filter ${column}`);
  const values = op === 'in' ? value.replace(/^\((.*)\)$/s, '$1').split(',').map((v) => v.trim()) : [value];
  return { column, op, values };
}

function matches(binding: Binding, notice: ChangeNotice, row: Record<string, unknown>): boolean {
  if (binding.event !== '*' && binding.event !== notice.type) return false;
  if (binding.table !== '*' && binding.table !== notice.table) return false;
  if (!binding.test) return true;
  const value = row[binding.test.column];
  const text = value === null || value === undefined ? null : typeof value === 'object' ? JSON.stringify(value) : String(value);
  const hit = text !== null && binding.test.values.includes(text);
  return binding.test.op === 'neq' ? text !== null && !hit : hit;
}

export class ChangeFeed {
  private readonly sockets = new Set<WebSocket>();
  private readonly channels = new Map<WebSocket, Map<string, Channel>>();
  private readonly encoders = new Map<WebSocket, '1.0.0' | '2.0.0'>();
  private readonly lastSeen = new Map<WebSocket, number>();
  /** For each signed-in user, the sockets with channels of theirs and how many each holds. */
  private readonly userSockets = new Map<string, Map<WebSocket, number>>();
  private readonly wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });
  private tables = new Map<string, PublishedTable>();
  private nextBinding = 1;
  private stopListening?: () => Promise<void>;
  private stopSessionWatch?: () => void;
  private idleTimer?: NodeJS.Timeout;
  /** Changes are handed out one after another, in commit order. */
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly ctx: ServiceContext) {}

  async start(): Promise<void> {
    await installCapture(this.ctx.db);
    this.tables = await publishedTables(this.ctx.db);
    this.stopSessionWatch = this.ctx.sessions.onEnded((ids) => this.endSessions(ids));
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
      for (const ws of this.sockets) if (now - (this.lastSeen.get(ws) ?? now) > IDLE_MS) ws.terminate();
    }, IDLE_MS / 3);
    this.idleTimer.unref();
  }

  /** Drops every socket (the clients reconnect to whatever answers next). */
  dropSockets(): void {
    for (const ws of this.sockets) ws.terminate();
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
    return this.sockets.size;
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
    const vsn = url.searchParams.get('vsn') === '1.0.0' ? '1.0.0' : '2.0.0';
    this.wss.handleUpgrade(request, socket, head, (ws) => this.accept(ws, vsn));
  }

  private accept(ws: WebSocket, vsn: '1.0.0' | '2.0.0'): void {
    this.sockets.add(ws);
    this.channels.set(ws, new Map());
    this.encoders.set(ws, vsn);
    this.lastSeen.set(ws, Date.now());
    ws.on('message', (data: RawData, binary) => {
      this.lastSeen.set(ws, Date.now());
      if (binary) return; // binary frames carry broadcasts, which this feed does not offer
      let message: Message | undefined;
      try {
        const raw = JSON.parse(data.toString()) as unknown;
        message = Array.isArray(raw)
          ? { join_ref: raw[0] ?? null, ref: raw[1] ?? null, topic: String(raw[2]), event: String(raw[3]), payload: (raw[4] ?? {}) as Record<string, unknown> }
          : (raw as Message);
      } catch {
        return;
      }
      // A message the feed cannot handle ends the socket; the client reconnects and rejoins.
      if (message && typeof message.topic === 'string') this.handle(ws, message).catch(() => ws.terminate());
    });
    ws.on('close', () => {
      for (const channel of this.channels.get(ws)?.values() ?? []) {
        clearTimeout(channel.expiry);
        this.release(ws, channel.claims);
      }
      this.sockets.delete(ws);
      this.channels.delete(ws);
      this.encoders.delete(ws);
      this.lastSeen.delete(ws);
    });
    ws.on('error', () => ws.terminate());
  }

  private send(ws: WebSocket, message: Message): void {
    if (ws.readyState !== ws.OPEN) return;
    if (ws.bufferedAmount > MAX_BUFFERED_BYTES) {
      // Closing at once frees what is queued; a close handshake would wait behind it.
      ws.terminate();
      return;
    }
    const text = this.encoders.get(ws) === '1.0.0'
      ? JSON.stringify(message)
      : JSON.stringify([message.join_ref, message.ref, message.topic, message.event, message.payload]);
    ws.send(text);
  }

  private reply(ws: WebSocket, to: Message, status: 'ok' | 'error', response: Record<string, unknown>): void {
    this.send(ws, { join_ref: to.join_ref, ref: to.ref, topic: to.topic, event: 'phx_reply', payload: { status, response } });
  }

  private async handle(ws: WebSocket, message: Message): Promise<void> {
    const channels = this.channels.get(ws);
    if (!channels) return;
    if (message.topic === 'phoenix' && message.event === 'heartbeat') {
      this.reply(ws, message, 'ok', {});
      return;
    }
    switch (message.event) {
      case 'phx_join':
        await this.join(ws, channels, message);
        return;
      case 'phx_leave': {
        this.close(ws, channels, message.topic);
        this.reply(ws, message, 'ok', {});
        return;
      }
      case 'access_token': {
        const channel = channels.get(message.topic);
        if (!channel) return;
        let claims: Claims;
        try {
          claims = await this.ctx.verifyToken(String(message.payload.access_token ?? ''));
        } catch {
          if (channels.get(message.topic) === channel) this.refuse(ws, channels, channel, 'Invalid JWT');
          return;
        }
        // The socket may have closed, or the channel been left or joined anew, meanwhile.
        if (this.channels.get(ws) !== channels || channels.get(message.topic) !== channel) return;
        if (!this.hold(ws, claims)) {
          this.refuse(ws, channels, channel, 'Too many connections for this user');
          return;
        }
        this.release(ws, channel.claims);
        channel.claims = claims;
        this.watchExpiry(ws, channels, channel);
        return;
      }
      default:
        // Broadcast and presence are not offered; acknowledge so the client does not wait.
        if (message.ref !== null && channels.has(message.topic)) this.reply(ws, message, 'ok', {});
        return;
    }
  }

  private async join(ws: WebSocket, channels: Map<string, Channel>, message: Message): Promise<void> {
    const payload = message.payload;
    const config = (payload.config ?? {}) as { postgres_changes?: unknown; private?: unknown };
    try {
      if (!message.topic.startsWith('realtime:')) throw new JoinError('Topic must start with realtime:');
      if (config.private === true) throw new JoinError('Private channels are not offered by this service');
      let claims: Claims;
      try {
        const token = typeof payload.access_token === 'string' ? payload.access_token : this.ctx.keys.anonKey;
        claims = await this.ctx.verifyToken(token);
      } catch {
        throw new JoinError('Invalid JWT');
      }
      const wanted = Array.isArray(config.postgres_changes) ? config.postgres_changes : [];
      const bindings = wanted.map((raw): Binding => {
        const spec = (raw ?? {}) as { event?: unknown; schema?: unknown; table?: unknown; filter?: unknown };
        const event = String(spec.event ?? '*').toUpperCase() as ChangeEvent;
        if (!['*', 'INSERT', 'UPDATE', 'DELETE'].includes(event)) throw new JoinError(`Invalid event: ${String(spec.event)}`);
        const schema = String(spec.schema ?? '');
        if (schema !== 'public' && schema !== '*') throw new JoinError(`Invalid schema: ${schema}`);
        const table = spec.table === undefined || spec.table === null ? '*' : String(spec.table);
        if (table !== '*' && !this.tables.has(table)) throw new JoinError(`Table public.${table} is not in the publication supabase_realtime`);
        const filter = typeof spec.filter === 'string' && spec.filter !== '' ? spec.filter : undefined;
        const test = filter ? parseFilter(filter, this.tables.get(table)) : undefined;
        return { id: this.nextBinding++, event, schema, table, filter, test, asked: { event: spec.event, schema: spec.schema, table: spec.table, filter: spec.filter } };
      });
      // The caps are checked after the last wait, together with taking the place, so that
      // joins arriving at once cannot all pass them.
      if (this.channels.get(ws) !== channels) return;
      if (!channels.has(message.topic) && channels.size >= MAX_CHANNELS) throw new JoinError('Too many channels');
      if (!this.hold(ws, claims)) throw new JoinError('Too many connections for this user');
      this.close(ws, channels, message.topic);
      const channel: Channel = { topic: message.topic, joinRef: message.join_ref ?? message.ref, claims, bindings };
      channels.set(message.topic, channel);
      this.watchExpiry(ws, channels, channel);
      this.reply(ws, message, 'ok', {
        postgres_changes: bindings.map((b) => ({ id: b.id, ...b.asked })),
      });
      if (bindings.length > 0) {
        this.send(ws, {
          join_ref: channel.joinRef, ref: null, topic: message.topic, event: 'system',
          payload: { message: 'Subscribed to PostgreSQL', status: 'ok', extension: 'postgres_changes', channel: message.topic.slice('realtime:'.length) },
        });
      }
    } catch (error) {
      if (!(error instanceof JoinError)) throw error;
      this.reply(ws, message, 'error', { reason: error.message });
    }
  }

  private close(ws: WebSocket, channels: Map<string, Channel>, topic: string): void {
    const channel = channels.get(topic);
    if (!channel) return;
    clearTimeout(channel.expiry);
    channels.delete(topic);
    this.release(ws, channel.claims);
  }

  /**
   * Counts one more channel of the claims' user on this socket; false (nothing counted) when
   * the user already holds channels on as many other sockets as allowed. Channels without a
   * user (the public key, the service role) are not counted.
   */
  private hold(ws: WebSocket, claims: Claims): boolean {
    const user = claims.sub;
    if (typeof user !== 'string') return true;
    let sockets = this.userSockets.get(user);
    if (!sockets) this.userSockets.set(user, (sockets = new Map()));
    const held = sockets.get(ws) ?? 0;
    if (held === 0 && sockets.size >= MAX_SOCKETS_PER_USER) return false;
    sockets.set(ws, held + 1);
    return true;
  }

  /** Undoes one `hold` for a channel that ends. */
  private release(ws: WebSocket, claims: Claims): void {
    const user = claims.sub;
    if (typeof user !== 'string') return;
    const sockets = this.userSockets.get(user);
    const held = sockets?.get(ws);
    if (!sockets || held === undefined) return;
    if (held > 1) sockets.set(ws, held - 1);
    else {
      sockets.delete(ws);
      if (sockets.size === 0) this.userSockets.delete(user);
    }
  }

  /** Ends a channel whose token is no longer good, as the system message and a close. */
  private refuse(ws: WebSocket, channels: Map<string, Channel>, channel: Channel, message: string): void {
    this.close(ws, channels, channel.topic);
    this.send(ws, { join_ref: channel.joinRef, ref: null, topic: channel.topic, event: 'system', payload: { message, status: 'error', extension: 'system', channel: channel.topic.slice('realtime:'.length) } });
    this.send(ws, { join_ref: channel.joinRef, ref: channel.joinRef, topic: channel.topic, event: 'phx_close', payload: {} });
  }

  /** Closes the channels joined with a token of a sign-in session that has just ended. */
  private endSessions(sessionIds: readonly string[]): void {
    const ended = new Set(sessionIds);
    for (const [ws, channels] of this.channels) {
      for (const channel of [...channels.values()]) {
        if (typeof channel.claims.session_id === 'string' && ended.has(channel.claims.session_id)) this.refuse(ws, channels, channel, 'Session has ended');
      }
    }
  }

  private watchExpiry(ws: WebSocket, channels: Map<string, Channel>, channel: Channel): void {
    clearTimeout(channel.expiry);
    const exp = typeof channel.claims.exp === 'number' ? channel.claims.exp * 1000 : undefined;
    if (exp === undefined) return;
    const left = exp - Date.now();
    // Timers hold at most about 24 days; a token living longer (the public key) is not watched.
    if (left > MAX_TIMER_MS) return;
    channel.expiry = setTimeout(() => this.refuse(ws, channels, channel, 'Token has expired 0 seconds ago'), Math.max(0, left));
    channel.expiry.unref();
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
    const deliveries: { ws: WebSocket; channel: Channel; read: Promise<Record<string, unknown> | null> }[] = [];
    for (const [ws, channels] of this.channels) {
      for (const channel of channels.values()) {
        if (!channel.bindings.some(wanted)) continue;
        const identity = JSON.stringify([channel.claims.role, channel.claims.sub ?? null]);
        let read = readers.get(identity);
        if (!read) {
          read = this.readAs(channel.claims, table, notice).catch(() => null);
          readers.set(identity, read);
        }
        deliveries.push({ ws, channel, read });
      }
    }
    for (const { ws, channel, read } of deliveries) {
      const row = await read;
      if (!row) continue;
      const ids = channel.bindings.filter((b) => matches(b, notice, row)).map((b) => b.id);
      if (ids.length === 0) continue;
      const data: Record<string, unknown> = {
        schema: notice.schema, table: notice.table, commit_timestamp: notice.commit_timestamp, type: notice.type,
        columns: table.columns, errors: null,
      };
      if (notice.type !== 'DELETE') data.record = row;
      if (notice.type !== 'INSERT') data.old_record = notice.old ?? {};
      this.send(ws, { join_ref: null, ref: null, topic: channel.topic, event: 'postgres_changes', payload: { ids, data } });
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
