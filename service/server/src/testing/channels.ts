// Change-feed subscriptions as the pages make them, with what arrived on them.
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';

export interface Watched {
  channel: RealtimeChannel;
  /** Table and operation of each change that arrived. */
  changes: { table: string; type: string; row: Record<string, unknown> }[];
  /** Subscription statuses in order (SUBSCRIBED, CHANNEL_ERROR, CLOSED …). */
  statuses: string[];
  /** Statuses of the feed's system messages. */
  system: string[];
  /** Resolves once `n` changes arrived (default: one more than now). */
  next(n?: number, timeoutMs?: number): Promise<void>;
  /** Resolves when the status has been seen `times` times. */
  status(status: string, times?: number, timeoutMs?: number): Promise<void>;
}

export interface Binding {
  table: string;
  filter?: string;
}

async function until(check: () => boolean, what: string, timeoutMs: number): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

export function watch(client: SupabaseClient, name: string, bindings: Binding[]): Watched {
  const channel = client.channel(name);
  const watched: Watched = {
    channel, changes: [], statuses: [], system: [],
    next(n, timeoutMs = 5000) {
      const want = n ?? watched.changes.length + 1;
      return until(() => watched.changes.length >= want, `${want} changes on ${name}`, timeoutMs);
    },
    status(status, times = 1, timeoutMs = 15000) {
      return until(() => watched.statuses.filter((s) => s === status).length >= times, `${status} ×${times} on ${name}`, timeoutMs);
    },
  };
  for (const binding of bindings) {
    channel.on('postgres_changes', { event: '*', schema: 'public', table: binding.table, filter: binding.filter }, (payload) => {
      watched.changes.push({ table: payload.table, type: payload.eventType, row: { ...payload.old, ...payload.new } });
    });
  }
  channel.on('system', {}, (payload: { status?: string }) => watched.system.push(String(payload.status)));
  channel.subscribe((status) => watched.statuses.push(status));
  return watched;
}
