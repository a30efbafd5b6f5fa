-- The change feed publishes what the pages follow, with the columns their filters name, and the
-- buckets are private.
begin;
select plan(5);

select is(
  (select array_agg(tablename::text order by tablename) from pg_publication_tables
   where pubname = 'supabase_realtime' and schemaname = 'public'),
  array['jobs', 'mixes', 'session_players', 'sessions', 'songs', 'takes'],
  'the feed carries the tables the pages subscribe to');
select is_empty(
  $$ select t from unnest(array['jobs', 'mixes', 'session_players', 'sessions', 'songs', 'takes']) t
     where not exists (select 1 from information_schema.columns c
                       where c.table_schema = 'public' and c.table_name = t and c.column_name = 'group_id') $$,
  'every published table can be filtered by group_id');
select is_empty(
  $$ select t from unnest(array['jobs', 'mixes']) t
     where not exists (select 1 from information_schema.columns c
                       where c.table_schema = 'public' and c.table_name = t and c.column_name = 'session_id') $$,
  'jobs and mixes can be filtered by session_id');
select is_empty(
  $$ select relname from pg_class
     where relnamespace = 'public'::regnamespace
       and relname in ('jobs', 'mixes', 'session_players', 'sessions', 'songs', 'takes')
       and relreplident <> 'f' $$,
  'updates and deletions carry the whole row, so filters see them');
select results_eq(
  $$ select id, public from storage.buckets where id in ('songs', 'takes', 'stems', 'charts', 'mixes') order by id $$,
  $$ values ('charts', false), ('mixes', false), ('songs', false), ('stems', false), ('takes', false) $$,
  'the five buckets exist and are private');

select * from finish();
rollback;
