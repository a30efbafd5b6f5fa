// Change capture for the feed: a trigger on every table of the publication supabase_realtime
// sends a small notice per changed row (table, operation, primary key and the row's key
// columns) on one notification channel; the feed then reads the row itself as each
// subscriber. Notices stay small because notification payloads are limited to 8000 bytes.
import type { Database } from '../db/database.js';

export const CHANGES_CHANNEL = 'lyrafold_changes';

/** Columns a deleted row's notice carries, so filters on them still apply. */
export const KEY_COLUMNS = ['id', 'group_id', 'session_id', 'song_id', 'user_id'];

export interface ChangeNotice {
  schema: string;
  table: string;
  type: 'INSERT' | 'UPDATE' | 'DELETE';
  commit_timestamp: string;
  /** Primary key of the row. */
  pk: Record<string, unknown>;
  /** Key columns of the row before the change (updates and deletions). */
  old: Record<string, unknown> | null;
  /** Key columns of the row as the change left it (before it, for deletions). */
  keys?: Record<string, unknown>;
}

export interface Column {
  name: string;
  type: string;
}

/** A published table: its primary key and columns. */
export interface PublishedTable {
  name: string;
  primaryKey: string[];
  columns: Column[];
}

const CAPTURE_SQL = `
create schema if not exists realtime;
revoke all on schema realtime from public;

create or replace function realtime.notify_change() returns trigger
language plpgsql security definer set search_path = ''
as $fn$
declare
  v_row jsonb := case when tg_op = 'DELETE' then to_jsonb(old) else to_jsonb(new) end;
  v_pk jsonb := '{}'::jsonb;
  v_old jsonb := null;
  v_keys jsonb;
  v_column text;
begin
  foreach v_column in array tg_argv loop
    v_pk := v_pk || jsonb_build_object(v_column, v_row -> v_column);
  end loop;
  if tg_op <> 'INSERT' then
    select coalesce(jsonb_object_agg(key, value), '{}'::jsonb) into v_old
    from jsonb_each(to_jsonb(old)) where key = any (array['${KEY_COLUMNS.join("','")}']);
  end if;
  select coalesce(jsonb_object_agg(key, value), '{}'::jsonb) into v_keys
  from jsonb_each(v_row) where key = any (array['${KEY_COLUMNS.join("','")}']);
  perform pg_notify('${CHANGES_CHANNEL}', jsonb_build_object(
    'schema', tg_table_schema, 'table', tg_table_name, 'type', tg_op,
    'commit_timestamp', to_char(now() at time zone 'utc', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'),
    'pk', v_pk, 'old', v_old, 'keys', v_keys)::text);
  return null;
end
$fn$;
revoke all on function realtime.notify_change() from public;

do $do$
declare
  v_table record;
  v_keys text;
begin
  for v_table in
    select c.oid, n.nspname, c.relname from pg_publication_tables p
    join pg_namespace n on n.nspname = p.schemaname
    join pg_class c on c.relnamespace = n.oid and c.relname = p.tablename
    where p.pubname = 'supabase_realtime' and p.schemaname = 'public'
  loop
    select string_agg(quote_literal(a.attname), ', ' order by array_position(i.indkey, a.attnum)) into v_keys
    from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any (i.indkey)
    where i.indrelid = v_table.oid and i.indisprimary;
    if v_keys is null then
      raise exception 'table %.% of the change feed has no primary key', v_table.nspname, v_table.relname;
    end if;
    execute format('create or replace trigger lyrafold_change_feed after insert or update or delete on %I.%I '
                   'for each row execute function realtime.notify_change(%s)', v_table.nspname, v_table.relname, v_keys);
  end loop;
end
$do$;
`;

/** Puts the capture triggers in place (again at every start, for tables added since). */
export async function installCapture(db: Database): Promise<void> {
  await db.execScript(CAPTURE_SQL);
}

/** The tables of the publication in schema public, with primary keys and column types. */
export async function publishedTables(db: Database): Promise<Map<string, PublishedTable>> {
  const { rows } = await db.transaction(null, (tx) => tx.query<{ name: string; pk: string; columns: string }>(`
    select p.tablename as name,
      (select json_agg(a.attname order by array_position(i.indkey, a.attnum))::text
         from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any (i.indkey)
        where i.indrelid = c.oid and i.indisprimary) as pk,
      (select json_agg(json_build_object('name', a.attname, 'type', t.typname) order by a.attnum)::text
         from pg_attribute a join pg_type t on t.oid = a.atttypid
        where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped) as columns
    from pg_publication_tables p
    join pg_namespace n on n.nspname = p.schemaname
    join pg_class c on c.relnamespace = n.oid and c.relname = p.tablename
    where p.pubname = 'supabase_realtime' and p.schemaname = 'public'`));
  return new Map(rows.map((row) => [row.name, { name: row.name, primaryKey: JSON.parse(row.pk), columns: JSON.parse(row.columns) }]));
}
