// Everything the page names on the service: tables and their columns, procedures and their
// parameters, buckets and change-feed channels. Pages reach the service only through here,
// so a name lives in one place.
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import type { Chart, PartName } from '../shared/chart/chart';

type Uuid = string;
type Timestamp = string;

export interface Rows {
  groups: { id: Uuid; name: string; owner_id: Uuid; created_at: Timestamp };
  /** The band's current invite; only its owner reads it. */
  group_invites: { group_id: Uuid; expires_at: Timestamp };
  songs: {
    id: Uuid;
    group_id: Uuid;
    title: string;
    artist: string;
    duration_ms: number | null;
    status: 'uploaded' | 'processing' | 'ready' | 'failed';
    upload_complete: boolean;
    uploaded_by: Uuid;
    original_path: string;
    /** The failure's own words where it has some, else the general sentence; see `jobFailureText`. */
    error_message: string | null;
    /** What failed, as the worker reports it (`JOB_FAILURES`); null for failures from before codes. */
    error_code: string | null;
    chart_path: string | null;
    chart_version: number | null;
    instrumental_path: string | null;
    vocals_path: string | null;
    created_at: Timestamp;
  };
  jobs: {
    id: Uuid;
    group_id: Uuid;
    song_id: Uuid | null;
    session_id: Uuid | null;
    status: 'queued' | 'running' | 'failed';
    progress: number | null;
    error_message: string | null;
    error_code: string | null;
    created_at: Timestamp;
  };
  sessions: {
    id: Uuid;
    group_id: Uuid;
    song_id: Uuid;
    host_id: Uuid;
    title: string;
    artist: string;
    player_count: number;
    status: 'lobby' | 'recording' | 'mixing' | 'done' | 'cancelled';
    assignment_version: number;
    mix_job_id: Uuid | null;
    reveal_at: Timestamp | null;
    created_at: Timestamp;
  };
  session_players: {
    session_id: Uuid;
    group_id: Uuid;
    user_id: Uuid;
    part: PartName | null;
    display_name: string;
    ready: boolean;
    finished: boolean;
    reveal_ready: boolean;
  };
  takes: {
    id: Uuid;
    group_id: Uuid;
    session_id: Uuid;
    user_id: Uuid;
    line_id: string;
    storage_path: string;
    selected: boolean;
    upload_complete: boolean;
    attempt: number;
  };
  mixes: {
    id: Uuid;
    group_id: Uuid;
    session_id: Uuid;
    title: string;
    artist: string;
    duration_ms: number | null;
    wav_path: string;
    mp3_path: string;
    created_at: Timestamp;
    /** line id → display names of the singers heard in that line */
    credits: Record<string, string[]> | null;
  };
  session_charts: { session_id: Uuid; chart: Chart; source_version: number };
  chart_edits: { song_id: Uuid; chart: Chart; version: number };
}

export type TableName = keyof Rows;
export type Column<T extends TableName> = keyof Rows[T] & string;

/** Every column the page uses, per table (kept equal to `Rows` by the type below). */
export const TABLES = {
  groups: ['id', 'name', 'owner_id', 'created_at'],
  group_invites: ['group_id', 'expires_at'],
  songs: [
    'id', 'group_id', 'title', 'artist', 'duration_ms', 'status', 'upload_complete', 'uploaded_by',
    'original_path', 'error_message', 'error_code', 'chart_path', 'chart_version', 'instrumental_path', 'vocals_path', 'created_at',
  ],
  jobs: ['id', 'group_id', 'song_id', 'session_id', 'status', 'progress', 'error_message', 'error_code', 'created_at'],
  sessions: [
    'id', 'group_id', 'song_id', 'host_id', 'title', 'artist', 'player_count', 'status',
    'assignment_version', 'mix_job_id', 'reveal_at', 'created_at',
  ],
  session_players: ['session_id', 'group_id', 'user_id', 'part', 'display_name', 'ready', 'finished', 'reveal_ready'],
  takes: ['id', 'group_id', 'session_id', 'user_id', 'line_id', 'storage_path', 'selected', 'upload_complete', 'attempt'],
  mixes: ['id', 'group_id', 'session_id', 'title', 'artist', 'duration_ms', 'wav_path', 'mp3_path', 'created_at', 'credits'],
  session_charts: ['session_id', 'chart', 'source_version'],
  chart_edits: ['song_id', 'chart', 'version'],
} as const satisfies { [T in TableName]: readonly Column<T>[] };

// Fails to compile when a column of `Rows` is missing from `TABLES`.
type MissingColumns = { [T in TableName]: Exclude<Column<T>, (typeof TABLES)[T][number]> }[TableName];
const noMissingColumns: [MissingColumns] extends [never] ? true : never = true;
void noMissingColumns;

/** The select list for the given columns of a table, e.g. "id,name,owner_id". */
export function columns<T extends TableName>(_table: T, ...names: Column<T>[]): string {
  return names.join(',');
}

/** Query builder for one table. */
export function table<T extends TableName>(client: SupabaseClient, name: T) {
  return client.from(name);
}

/** Parameters (each sent as p_<name>) and results of every procedure. */
export interface Procedures {
  register_song: {
    args: { p_group: Uuid; p_title: string; p_artist: string; p_extension: string; p_size: number; p_digest: string; p_language: string };
    result: { id: Uuid; original_path: string };
  };
  complete_song_upload: { args: { p_song: Uuid }; result: null };
  cancel_song_upload: { args: { p_song: Uuid }; result: null };
  retry_song: { args: { p_song: Uuid }; result: null };
  create_group_invite: { args: { p_group: Uuid }; result: Uuid };
  join_group: { args: { p_token: Uuid }; result: Uuid };
  revoke_group_invite: { args: { p_group: Uuid }; result: null };
  /** The band's members, oldest first; `display_name` is the name they last sang under. */
  list_group_members: {
    args: { p_group: Uuid };
    result: { user_id: Uuid; display_name: string | null; joined_at: Timestamp; is_owner: boolean }[];
  };
  leave_group: { args: { p_group: Uuid }; result: null };
  remove_group_member: { args: { p_group: Uuid; p_user: Uuid }; result: null };
  save_chart: { args: { p_song: Uuid; p_version: number; p_chart: Chart }; result: number };
  create_session: { args: { p_song: Uuid; p_version: number; p_count: number; p_name: string }; result: Uuid };
  join_session: { args: { p_session: Uuid; p_name: string }; result: null };
  leave_session: { args: { p_session: Uuid }; result: null };
  cancel_session: { args: { p_session: Uuid }; result: null };
  shuffle_session_parts: { args: { p_session: Uuid }; result: null };
  start_session: { args: { p_session: Uuid }; result: null };
  assign_session_part: { args: { p_session: Uuid; p_user: Uuid; p_part: PartName }; result: null };
  set_session_ready: { args: { p_session: Uuid; p_ready: boolean; p_revision: number }; result: null };
  register_take: {
    args: { p_id: Uuid; p_session: Uuid; p_line: string; p_samples: number; p_start: number; p_latency: number; p_bytes: number };
    result: { upload_complete: boolean; storage_path: string };
  };
  complete_take_upload: { args: { p_take: Uuid }; result: null };
  select_take: { args: { p_take: Uuid }; result: null };
  remove_take: { args: { p_take: Uuid }; result: null };
  finish_recording: { args: { p_session: Uuid; p_latency: number }; result: null };
  start_mix: {
    args: {
      p_session: Uuid;
      p_autotune: boolean;
      p_strength: number;
      p_preset: 'clean' | 'warm' | 'party';
      p_guide: boolean;
      p_allow_partial: boolean;
    };
    result: null;
  };
  retry_mix: { args: { p_session: Uuid; p_cancel: boolean }; result: null };
  set_reveal_ready: { args: { p_session: Uuid; p_ready: boolean }; result: null };
  schedule_reveal: { args: { p_session: Uuid }; result: null };
  /** The service's clock in epoch milliseconds (a number or numeric text). */
  server_clock: { args: Record<never, never>; result: number | string };
}

export type ProcedureName = keyof Procedures;

/** Every procedure's parameters in their order, each sent as p_<word>. */
export const PROCEDURES = {
  register_song: ['group', 'title', 'artist', 'extension', 'size', 'digest', 'language'],
  complete_song_upload: ['song'],
  cancel_song_upload: ['song'],
  retry_song: ['song'],
  create_group_invite: ['group'],
  join_group: ['token'],
  revoke_group_invite: ['group'],
  list_group_members: ['group'],
  leave_group: ['group'],
  remove_group_member: ['group', 'user'],
  save_chart: ['song', 'version', 'chart'],
  create_session: ['song', 'version', 'count', 'name'],
  join_session: ['session', 'name'],
  leave_session: ['session'],
  cancel_session: ['session'],
  shuffle_session_parts: ['session'],
  start_session: ['session'],
  assign_session_part: ['session', 'user', 'part'],
  set_session_ready: ['session', 'ready', 'revision'],
  register_take: ['id', 'session', 'line', 'samples', 'start', 'latency', 'bytes'],
  complete_take_upload: ['take'],
  select_take: ['take'],
  remove_take: ['take'],
  finish_recording: ['session', 'latency'],
  start_mix: ['session', 'autotune', 'strength', 'preset', 'guide', 'allow_partial'],
  retry_mix: ['session', 'cancel'],
  set_reveal_ready: ['session', 'ready'],
  schedule_reveal: ['session'],
  server_clock: [],
} as const satisfies { [P in ProcedureName]: readonly string[] };

// Fails to compile when the parameter list and the typed arguments of a procedure differ.
type Params<P extends ProcedureName> = `p_${(typeof PROCEDURES)[P][number]}`;
type ArgMismatch = {
  [P in ProcedureName]: Exclude<keyof Procedures[P]['args'], Params<P>> | Exclude<Params<P>, keyof Procedures[P]['args']>;
}[ProcedureName];
const argsMatch: [ArgMismatch] extends [never] ? true : never = true;
void argsMatch;

/** The rows of a query answer, or its error thrown (select lists come from `columns`, so untyped). */
export function rows<T>(result: { data: unknown; error: unknown }): T[] {
  if (result.error) throw result.error;
  return (result.data ?? []) as T[];
}

/** Calls a procedure; the answer is the client's usual `{ data, error }`. */
export async function callProcedure<P extends ProcedureName>(
  client: SupabaseClient,
  name: P,
  args: Procedures[P]['args'],
): Promise<{ data: Procedures[P]['result'] | null; error: Error | null }> {
  const { data, error } = await client.rpc(name, args);
  return { data: data as Procedures[P]['result'] | null, error };
}

export const BUCKETS = ['songs', 'takes', 'stems', 'charts', 'mixes'] as const;
export type BucketName = (typeof BUCKETS)[number];

export function bucket(client: SupabaseClient, name: BucketName) {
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
  client: SupabaseClient,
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
