// One socket of the change feed: its channels with their bindings and tokens, the caps on what
// it may hold, the watch on each channel's token expiry, and sending with a bounded backlog.
import type { RawData, WebSocket } from 'ws';
import type { ServiceContext } from '../context.js';
import type { Claims } from '../db/database.js';
import { JoinError, parseBinding, type Binding } from './bindings.js';
import type { PublishedTable } from './capture.js';
import {
  decodeFrame, encodeFrame, handedToken, isHeartbeat, joinRequest, refusalFrames, replyFrame, subscribedFrame,
  type Message, type Serializer,
} from './frames.js';

export const MAX_CHANNELS = 100;
/** Sockets one user may hold channels on at once (windows, devices, a reconnect in between). */
export const MAX_SOCKETS_PER_USER = 10;
/**
 * Unsent bytes a socket may have queued. A subscriber that reads too slowly (or not at all) is
 * closed beyond this rather than buffered without end; its client reconnects, joins again and
 * the page loads its lists anew.
 */
export const MAX_BUFFERED_BYTES = 1024 * 1024;
const MAX_TIMER_MS = 2 ** 31 - 1;

export interface Channel {
  topic: string;
  joinRef: string | null;
  claims: Claims;
  bindings: Binding[];
  expiry?: NodeJS.Timeout;
}

/**
 * For each signed-in user, the connections with channels of theirs and how many each holds.
 * Shared by all connections of a feed.
 */
export class UserSockets {
  private readonly users = new Map<string, Map<Connection, number>>();

  /**
   * Counts one more channel of the claims' user on this connection; false (nothing counted)
   * when the user already holds channels on as many other connections as allowed. Channels
   * without a user (the public key, the service role) are not counted.
   */
  hold(connection: Connection, claims: Claims): boolean {
    const user = claims.sub;
    if (typeof user !== 'string') return true;
    let sockets = this.users.get(user);
    if (!sockets) this.users.set(user, (sockets = new Map()));
    const held = sockets.get(connection) ?? 0;
    if (held === 0 && sockets.size >= MAX_SOCKETS_PER_USER) return false;
    sockets.set(connection, held + 1);
    return true;
  }

  /** Undoes one `hold` for a channel that ends. */
  release(connection: Connection, claims: Claims): void {
    const user = claims.sub;
    if (typeof user !== 'string') return;
    const sockets = this.users.get(user);
    const held = sockets?.get(connection);
    if (!sockets || held === undefined) return;
    if (held > 1) sockets.set(connection, held - 1);
    else {
      sockets.delete(connection);
      if (sockets.size === 0) this.users.delete(user);
    }
  }
}

/** What a connection needs of its feed. */
export interface FeedScope {
  readonly ctx: ServiceContext;
  readonly users: UserSockets;
  /** The published tables a binding may name. */
  tables(): ReadonlyMap<string, PublishedTable>;
  /** A binding id unique across the feed. */
  nextBindingId(): number;
}

export class Connection {
  private readonly channels = new Map<string, Channel>();
  private lastSeen = Date.now();
  private closed = false;

  constructor(
    private readonly ws: WebSocket,
    private readonly serializer: Serializer,
    private readonly feed: FeedScope,
  ) {
    ws.on('message', (data: RawData, binary) => {
      this.lastSeen = Date.now();
      if (binary) return; // binary frames carry broadcasts, which this feed does not offer
      const message = decodeFrame(data.toString());
      // A message the feed cannot handle ends the socket; the client reconnects and rejoins.
      if (message) this.handle(message).catch(() => ws.terminate());
    });
    ws.on('close', () => {
      this.closed = true;
      for (const channel of this.channels.values()) {
        clearTimeout(channel.expiry);
        this.feed.users.release(this, channel.claims);
      }
      this.channels.clear();
    });
    ws.on('error', () => ws.terminate());
  }

  /** The channels joined on this socket. */
  subscriptions(): IterableIterator<Channel> {
    return this.channels.values();
  }

  /** Milliseconds since the client last sent anything (a heartbeat at least). */
  silentFor(now: number): number {
    return now - this.lastSeen;
  }

  terminate(): void {
    this.ws.terminate();
  }

  send(message: Message): void {
    if (this.ws.readyState !== this.ws.OPEN) return;
    if (this.ws.bufferedAmount > MAX_BUFFERED_BYTES) {
      // Closing at once frees what is queued; a close handshake would wait behind it.
      this.ws.terminate();
      return;
    }
    this.ws.send(encodeFrame(message, this.serializer));
  }

  /** Closes the channels joined with a token of one of these sign-in sessions. */
  endSessions(ended: ReadonlySet<string>): void {
    for (const channel of [...this.channels.values()]) {
      if (typeof channel.claims.session_id === 'string' && ended.has(channel.claims.session_id)) this.refuse(channel, 'Session has ended');
    }
  }

  private async handle(message: Message): Promise<void> {
    if (this.closed) return;
    if (isHeartbeat(message)) {
      this.send(replyFrame(message, 'ok', {}));
      return;
    }
    switch (message.event) {
      case 'phx_join':
        await this.join(message);
        return;
      case 'phx_leave':
        this.leave(message.topic);
        this.send(replyFrame(message, 'ok', {}));
        return;
      case 'access_token':
        await this.renew(message);
        return;
      default:
        // Broadcast and presence are not offered; acknowledge so the client does not wait.
        if (message.ref !== null && this.channels.has(message.topic)) this.send(replyFrame(message, 'ok', {}));
        return;
    }
  }

  private async join(message: Message): Promise<void> {
    const asked = joinRequest(message);
    try {
      if (!message.topic.startsWith('realtime:')) throw new JoinError('Topic must start with realtime:');
      if (asked.private) throw new JoinError('Private channels are not offered by this service');
      let claims: Claims;
      try {
        claims = await this.feed.ctx.verifyToken(asked.accessToken ?? this.feed.ctx.keys.anonKey);
      } catch {
        throw new JoinError('Invalid JWT');
      }
      const tables = this.feed.tables();
      const bindings = asked.postgresChanges.map((raw) => parseBinding(raw, tables, () => this.feed.nextBindingId()));
      // The caps are checked after the last wait, together with taking the place, so that
      // joins arriving at once cannot all pass them.
      if (this.closed) return;
      if (!this.channels.has(message.topic) && this.channels.size >= MAX_CHANNELS) throw new JoinError('Too many channels');
      if (!this.feed.users.hold(this, claims)) throw new JoinError('Too many connections for this user');
      this.leave(message.topic);
      const channel: Channel = { topic: message.topic, joinRef: message.join_ref ?? message.ref, claims, bindings };
      this.channels.set(message.topic, channel);
      this.watchExpiry(channel);
      this.send(replyFrame(message, 'ok', { postgres_changes: bindings.map((b) => ({ id: b.id, ...b.asked })) }));
      if (bindings.length > 0) this.send(subscribedFrame(message.topic, channel.joinRef));
    } catch (error) {
      if (!(error instanceof JoinError)) throw error;
      this.send(replyFrame(message, 'error', { reason: error.message }));
    }
  }

  /** A new token for a joined channel: it keeps the channel, or ends it when refused. */
  private async renew(message: Message): Promise<void> {
    const channel = this.channels.get(message.topic);
    if (!channel) return;
    let claims: Claims;
    try {
      claims = await this.feed.ctx.verifyToken(handedToken(message));
    } catch {
      if (this.channels.get(message.topic) === channel) this.refuse(channel, 'Invalid JWT');
      return;
    }
    // The socket may have closed, or the channel been left or joined anew, meanwhile.
    if (this.closed || this.channels.get(message.topic) !== channel) return;
    if (!this.feed.users.hold(this, claims)) {
      this.refuse(channel, 'Too many connections for this user');
      return;
    }
    this.feed.users.release(this, channel.claims);
    channel.claims = claims;
    this.watchExpiry(channel);
  }

  private leave(topic: string): void {
    const channel = this.channels.get(topic);
    if (!channel) return;
    clearTimeout(channel.expiry);
    this.channels.delete(topic);
    this.feed.users.release(this, channel.claims);
  }

  /** Ends a channel whose token is no longer good, as the system message and a close. */
  private refuse(channel: Channel, reason: string): void {
    this.leave(channel.topic);
    for (const frame of refusalFrames(channel.topic, channel.joinRef, reason)) this.send(frame);
  }

  private watchExpiry(channel: Channel): void {
    clearTimeout(channel.expiry);
    const exp = typeof channel.claims.exp === 'number' ? channel.claims.exp * 1000 : undefined;
    if (exp === undefined) return;
    const left = exp - Date.now();
    // Timers hold at most about 24 days; a token living longer (the public key) is not watched.
    if (left > MAX_TIMER_MS) return;
    channel.expiry = setTimeout(() => this.refuse(channel, 'Token has expired 0 seconds ago'), Math.max(0, left));
    channel.expiry.unref();
  }
}
