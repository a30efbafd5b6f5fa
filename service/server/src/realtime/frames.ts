// The change feed's wire frames: the channel protocol's messages as the realtime client sends
// and reads them, as objects (serializer 1.0.0) or as arrays `[join_ref, ref, topic, event,
// payload]` (2.0.0), chosen by the socket's `vsn` parameter. Everything here is a plain
// function of its input; the connection (connection.ts) decides what to send.
import type { ChangeNotice, Column } from './capture.js';

export type Serializer = '1.0.0' | '2.0.0';

export interface Message {
  join_ref: string | null;
  ref: string | null;
  topic: string;
  event: string;
  payload: Record<string, unknown>;
}

/** The serializer a socket asked for with `vsn`: 2.0.0 unless it names 1.0.0. */
export const serializerOf = (vsn: string | null): Serializer => (vsn === '1.0.0' ? '1.0.0' : '2.0.0');

/**
 * A text frame as a message; null for one that is none (not JSON, an object without a topic).
 * Binary frames carry broadcasts, which the feed does not offer; they never get here.
 */
export function decodeFrame(text: string): Message | null {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (Array.isArray(raw)) {
    return { join_ref: raw[0] ?? null, ref: raw[1] ?? null, topic: String(raw[2]), event: String(raw[3]), payload: (raw[4] ?? {}) as Record<string, unknown> };
  }
  const message = raw as Message | null;
  return message !== null && typeof message === 'object' && typeof message.topic === 'string' ? message : null;
}

export function encodeFrame(message: Message, serializer: Serializer): string {
  return serializer === '1.0.0'
    ? JSON.stringify(message)
    : JSON.stringify([message.join_ref, message.ref, message.topic, message.event, message.payload]);
}

export const isHeartbeat = (message: Message): boolean => message.topic === 'phoenix' && message.event === 'heartbeat';

/** The answer to a message that carries a `ref` (a join, a leave, a heartbeat, a broadcast). */
export function replyFrame(to: Message, status: 'ok' | 'error', response: Record<string, unknown>): Message {
  return { join_ref: to.join_ref, ref: to.ref, topic: to.topic, event: 'phx_reply', payload: { status, response } };
}

/** What a join asks for: its token (none: the public key), a private channel, its change bindings. */
export interface JoinRequest {
  accessToken?: string;
  private: boolean;
  postgresChanges: unknown[];
}

export function joinRequest(message: Message): JoinRequest {
  const payload = message.payload;
  const config = (payload.config ?? {}) as { postgres_changes?: unknown; private?: unknown };
  return {
    accessToken: typeof payload.access_token === 'string' ? payload.access_token : undefined,
    private: config.private === true,
    postgresChanges: Array.isArray(config.postgres_changes) ? config.postgres_changes : [],
  };
}

/** The token an `access_token` message hands over ('' when it carries none). */
export const handedToken = (message: Message): string => String(message.payload.access_token ?? '');

/** The system message after a join with change bindings, which the client reads as live. */
export function subscribedFrame(topic: string, joinRef: string | null): Message {
  return {
    join_ref: joinRef, ref: null, topic, event: 'system',
    payload: { message: 'Subscribed to PostgreSQL', status: 'ok', extension: 'postgres_changes', channel: topic.slice('realtime:'.length) },
  };
}

/** The end of a channel the service closes (its token expired or was refused): the reason, then the close. */
export function refusalFrames(topic: string, joinRef: string | null, reason: string): [Message, Message] {
  return [
    { join_ref: joinRef, ref: null, topic, event: 'system', payload: { message: reason, status: 'error', extension: 'system', channel: topic.slice('realtime:'.length) } },
    { join_ref: joinRef, ref: joinRef, topic, event: 'phx_close', payload: {} },
  ];
}

/**
 * One change for the bindings `ids` of a channel: the new row (not for deletions) and the key
 * columns before (not for insertions), with the table's columns.
 */
export function changeFrame(topic: string, ids: number[], notice: ChangeNotice, columns: Column[], row: Record<string, unknown>): Message {
  const data: Record<string, unknown> = {
    schema: notice.schema, table: notice.table, commit_timestamp: notice.commit_timestamp, type: notice.type, columns, errors: null,
  };
  if (notice.type !== 'DELETE') data.record = row;
  if (notice.type !== 'INSERT') data.old_record = notice.old ?? {};
  return { join_ref: null, ref: null, topic, event: 'postgres_changes', payload: { ids, data } };
}
