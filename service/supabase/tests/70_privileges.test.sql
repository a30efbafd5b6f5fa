-- What the catalogue grants, checked over every object so that a table or procedure added later
-- cannot slip past: the platform hands new objects in public to every API role, as a hosted
-- project does, so whatever the migrations do not take back shows up here.
begin;
select plan(5);

select is_empty(
  $$ select c.relname from pg_class c
     where c.relnamespace = 'public'::regnamespace and c.relkind in ('r', 'v', 'm', 'S')
       and (has_table_privilege('anon', c.oid, 'select, insert, update, delete, truncate, references, trigger')
            or (c.relkind = 'S' and has_sequence_privilege('anon', c.oid, 'usage, select, update'))) $$,
  'anonymous callers hold no privilege on any table');
select is_empty(
  $$ select c.relname from pg_class c
     where c.relnamespace = 'public'::regnamespace and c.relkind = 'r'
       and has_table_privilege('authenticated', c.oid, 'insert, update, delete, truncate, references, trigger') $$,
  'signed-in users change no table directly (founding a band is a column grant)');
select is_empty(
  $$ select c.relname from pg_class c
     where c.relnamespace = 'public'::regnamespace and c.relkind = 'r' and not c.relrowsecurity $$,
  'every table has row-level security');
select is_empty(
  $$ select p.oid::regprocedure::text from pg_proc p
     where p.pronamespace = 'public'::regnamespace and has_function_privilege('anon', p.oid, 'execute') $$,
  'anonymous callers can call no procedure');
select is_empty(
  $$ select p.oid::regprocedure::text from pg_proc p
     where p.prosecdef and p.pronamespace in ('public'::regnamespace, 'private'::regnamespace)
       and not coalesce(p.proconfig, '{}') @> array['search_path=""'] $$,
  'every security definer function pins an empty search_path');

select * from finish();
rollback;
