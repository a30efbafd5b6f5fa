// Everything the page names on the service: tables and their rows, procedures, buckets and
// change-feed channels. Pages reach the service only through here, so a name lives in one
// place. Rows and procedures are typed by database.ts, generated from the migrations.
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import type { Chart, PartName } from '../shared/chart/chart';
import type { Database } from './database';

type Generated = Database['public'];
type Uuid = string;

/** Columns whose values the database keeps narrower than their type says. */
interface Narrowed {
  session_players: { part: PartName };
  /** line id → display names of the singers heard in that line */
  mixes: { credits: Record<string, string[]> | null };
}

/** Parameters the procedures check more narrowly than their type says. */
interface NarrowedArgs {
  save_chart: { p_chart: Chart };
  assign_session_part: { p_part: PartName };
  start_mix: { p_preset: 'clean' | 'warm' | 'party' };
}

type Narrow<Row, N> = Omit<Row, keyof N> & N;
type G<K extends keyof Generated> = Generated[K];

/** The generated schema with the narrower columns and parameters: what the page's client is typed by. */
export type PageDatabase = {
  public: Omit<Generated, 'Tables' | 'Functions'> & {
    Tables: {
      [T in keyof G<'Tables'>]: T extends keyof Narrowed
        ? Omit<G<'Tables'>[T], 'Row'> & { Row: Narrow<G<'Tables'>[T]['Row'], Narrowed[T]> }
        : G<'Tables'>[T];
    };
    Functions: {
      [P in keyof G<'Functions'>]: P extends keyof NarrowedArgs
        ? Omit<G<'Functions'>[P], 'Args'> & { Args: Narrow<G<'Functions'>[P]['Args'], NarrowedArgs[P]> }
        : G<'Functions'>[P];
    };
  };
};
type Schema = PageDatabase['public'];

/** Every table's row as the signed-in page reads it. */
export type Rows = { [T in keyof Schema['Tables']]: Schema['Tables'][T]['Row'] };

export type TableName = keyof Schema['Tables'] & string;
export type Column<T extends TableName> = keyof Rows[T] & string;

/** Joins column names with commas in the type too, so a select's rows are typed by its columns. */
type Joined<C extends readonly string[]> = C extends readonly [infer First extends string]
  ? First
  : C extends readonly [infer First extends string, ...infer Rest extends string[]]
    ? `${First},${Joined<Rest>}`
    : string;

/** The select list for the given columns of a table, e.g. "id,name,owner_id". */
export function columns<T extends TableName, const C extends readonly Column<T>[]>(_table: T, ...names: C): Joined<C> {
  return names.join(',') as Joined<C>;
}

/** Query builder for one table. */
export function table<T extends TableName>(client: SupabaseClient<PageDatabase>, name: T) {
  return client.from(name);
}

export type ProcedureName = keyof Schema['Functions'] & string;

/** Parameters and results of every procedure. */
export type Procedures = {
  [P in ProcedureName]: {
    args: Schema['Functions'][P]['Args'];
    result: Schema['Functions'][P]['Returns'];
  };
};

/**
 * The data of a service answer, or its error thrown as it came (the shell turns it into its
 * German text). Every `{ data, error }` the page gets passes through here.
 */
export function unwrap<A extends { data: unknown; error: unknown }>(answer: A): DataOf<A> {
  if (answer.error) throw answer.error;
  return answer.data as DataOf<A>;
}

/** The data of an answer without error: the success side of the client's answer types. */
type DataOf<A> = A extends { error: null; data: infer D } ? D : A extends { error: infer E; data: infer D } ? (null extends E ? D : never) : never;

/** Calls a procedure; the answer is the client's usual `{ data, error }`. */
export async function callProcedure<P extends ProcedureName>(
  client: SupabaseClient<PageDatabase>,
  name: P,
  args: Procedures[P]['args'],
): Promise<{ data: Procedures[P]['result']; error: null } | { data: null; error: Error }> {
  const { data, error } = await client.rpc(name, args as never);
  return error ? { data: null, error } : { data: data as Procedures[P]['result'], error: null };
}

/** A reading of the service clock and the page clock just before and just after it. */
export interface TimedClockAnswer {
  sent: number;
  received: number;
  /** `server_clock`'s answer as sent: epoch milliseconds, a number or numeric text. */
  answer: unknown;
}

/**
 * Calls `server_clock` timed around its HTTP exchange alone: `sent` once the client's token is
 * at hand, `received` when the answer's head arrives. Through the client the bracket would also
 * hold its session lookup before the request, work on the page's busy thread that lies on one
 * side of the service's reading and so shifts the clock estimate. Failures are thrown as the
 * client reports them: the service's error object, or the network's.
 */
export async function timedServerClock(
  client: SupabaseClient<PageDatabase>,
  service: { url: string; key: string },
  now: () => number,
): Promise<TimedClockAnswer> {
  const { data } = await client.auth.getSession();
  const headers = {
    apikey: service.key,
    authorization: `Bearer ${data.session?.access_token ?? service.key}`,
    'content-type': 'application/json',
  };
  const sent = now();
  const response = await fetch(`${service.url}/rest/v1/rpc/server_clock`, { method: 'POST', headers, body: '{}' });
  const received = now();
  const answer: unknown = await response.json().catch(() => null);
  // Without the service's error object there is no message of its own: the page's general text.
  if (!response.ok) throw answer !== null && typeof answer === 'object' ? answer : { status: response.status, message: '' };
  return { sent, received, answer };
}

export const BUCKETS = ['songs', 'takes', 'stems', 'charts', 'mixes'] as const;
export type BucketName = (typeof BUCKETS)[number];

export function bucket(client: SupabaseClient<PageDatabase>, name: BucketName) {
  return client.storage.from(name);
}

/** Signed download addresses are valid this long. */
export const SIGNED_URL_SECONDS = 300;
/** tus 1.0.0 endpoint below the service's base address. */
export const RESUMABLE_UPLOAD_PATH = '/storage/v1/upload/resumable';
/** Signed download addresses start with this path below the service's base address. */
export const SIGNED_DOWNLOAD_PATH = '/storage/v1/object/sign/';

/**
 * Change-feed channels: the name and the tables whose changes (schema public, filtered by
 * group or session, see below) each one carries.
 */
export const CHANNELS = {
  library: { name: (groupId: Uuid) => `library-${groupId}`, tables: ['songs', 'jobs'] },
  sessions: {
    // An empty session id while no session is open.
    name: (groupId: Uuid, sessionId: Uuid | '') => `sessions-${groupId}-${sessionId}`,
    tables: ['takes', 'sessions', 'session_players'],
  },
  mix: { name: (sessionId: Uuid) => `mix-${sessionId}`, tables: ['jobs', 'mixes'] },
  mixLibrary: { name: (groupId: Uuid) => `mix-library-${groupId}`, tables: ['mixes'] },
} as const satisfies Record<string, { name: (...ids: string[]) => string; tables: readonly TableName[] }>;

export type ChangeFilter = `group_id=eq.${string}` | `session_id=eq.${string}`;
export const byGroup = (groupId: Uuid): ChangeFilter => `group_id=eq.${groupId}`;
export const bySession = (sessionId: Uuid): ChangeFilter => `session_id=eq.${sessionId}`;

/**
 * Opens a change-feed channel that calls `onChange` for every change of the given tables
 * (schema public, filtered). The caller subscribes it and removes it with `removeChannel`.
 */
export function changeChannel(
  client: SupabaseClient<PageDatabase>,
  name: string,
  tables: readonly TableName[],
  filter: ChangeFilter,
  onChange: () => void,
): RealtimeChannel {
  let channel = client.channel(name);
  for (const name of tables) {
    channel = channel.on('postgres_changes', { event: '*', schema: 'public', table: name, filter }, onChange);
  }
  return channel;
}
