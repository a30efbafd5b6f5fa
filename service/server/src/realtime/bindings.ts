// A channel's `postgres_changes` bindings: what a join may ask for (a published table, an
// event, a `column=op.value` filter) and whether a change meets a binding.
import type { ChangeNotice, PublishedTable } from './capture.js';

export type ChangeEvent = '*' | 'INSERT' | 'UPDATE' | 'DELETE';

export interface Binding {
  id: number;
  event: ChangeEvent;
  /** The binding as the client asked for it, echoed in the join reply. */
  asked: { event: unknown; schema: unknown; table: unknown; filter: unknown };
  schema: string;
  table: string;
  filter?: string;
  test?: { column: string; op: 'eq' | 'neq' | 'in'; values: string[] };
}

/** A join the feed refuses; the message is the reply's reason. */
export class JoinError extends Error {}

/** Parses a `column=op.value` filter against the table's columns. */
function parseFilter(filter: string, table: PublishedTable | undefined): Binding['test'] {
  const match = /^([A-Za-z_][A-Za-z0-9_]*)=(eq|neq|in)\.(.*)$/s.exec(filter);
  if (!match || !table) throw new JoinError(`Invalid filter: ${filter}`);
  const [, column, op, value] = match as unknown as [string, string, 'eq' | 'neq' | 'in', string];
  if (!table.columns.some((c) => c.name === column)) throw new JoinError(`Invalid column for filter ${column}`);
  const values = op === 'in' ? value.replace(/^\((.*)\)$/s, '$1').split(',').map((v) => v.trim()) : [value];
  return { column, op, values };
}

/** One binding of a join as the client sent it; throws the refusal for one the feed cannot serve. */
export function parseBinding(raw: unknown, tables: ReadonlyMap<string, PublishedTable>, nextId: () => number): Binding {
  const asked = (raw ?? {}) as { event?: unknown; schema?: unknown; table?: unknown; filter?: unknown };
  const event = String(asked.event ?? '*').toUpperCase() as ChangeEvent;
  if (!['*', 'INSERT', 'UPDATE', 'DELETE'].includes(event)) throw new JoinError(`Invalid event: ${String(asked.event)}`);
  const schema = String(asked.schema ?? '');
  if (schema !== 'public' && schema !== '*') throw new JoinError(`Invalid schema: ${schema}`);
  const table = asked.table === undefined || asked.table === null ? '*' : String(asked.table);
  if (table !== '*' && !tables.has(table)) throw new JoinError(`Table public.${table} is not in the publication supabase_realtime`);
  const filter = typeof asked.filter === 'string' && asked.filter !== '' ? asked.filter : undefined;
  const test = filter ? parseFilter(filter, tables.get(table)) : undefined;
  return { id: nextId(), event, schema, table, filter, test, asked: { event: asked.event, schema: asked.schema, table: asked.table, filter: asked.filter } };
}

/** Whether a change of `row` meets the binding's event, table and filter. */
export function matches(binding: Binding, notice: ChangeNotice, row: Record<string, unknown>): boolean {
  if (binding.event !== '*' && binding.event !== notice.type) return false;
  if (binding.table !== '*' && binding.table !== notice.table) return false;
  if (!binding.test) return true;
  const value = row[binding.test.column];
  const text = value === null || value === undefined ? null : typeof value === 'object' ? JSON.stringify(value) : String(value);
  const hit = text !== null && binding.test.values.includes(text);
  return binding.test.op === 'neq' ? text !== null && !hit : hit;
}
