-- Helpers shared by the test files: users, acting as a user the way the API does (role plus
-- claims), storage uploads and chart documents. Committed so that later files can use them.
set client_min_messages to warning;
create extension if not exists pgtap with schema extensions;
create schema if not exists tests;
grant usage on schema tests to anon, authenticated, service_role;

create or replace function tests.create_user(p_email text) returns uuid
language sql
as $$
  insert into auth.users (id, email) values (gen_random_uuid(), p_email) returning id
$$;

-- Acts as the signed-in user p_user until the next act_as_* call.
create or replace function tests.act_as(p_user uuid) returns void
language plpgsql
as $$
begin
  perform set_config('role', 'authenticated', false);
  perform set_config('request.jwt.claims',
    jsonb_build_object('sub', p_user, 'role', 'authenticated')::text, false);
end
$$;

create or replace function tests.act_as_anon() returns void
language plpgsql
as $$
begin
  perform set_config('role', 'anon', false);
  perform set_config('request.jwt.claims', '{"role":"anon"}', false);
end
$$;

create or replace function tests.act_as_service() returns void
language plpgsql
as $$
begin
  perform set_config('role', 'service_role', false);
  perform set_config('request.jwt.claims', '{"role":"service_role"}', false);
end
$$;

-- Back to the test's own superuser.
create or replace function tests.act_as_admin() returns void
language plpgsql
as $$
begin
  perform set_config('role', 'none', false);
  perform set_config('request.jwt.claims', '', false);
end
$$;

-- An object as the storage server stores it after an upload (no policy check).
create or replace function tests.store_object(p_bucket text, p_name text) returns void
language sql security definer
as $$
  insert into storage.objects (bucket_id, name, metadata) values (p_bucket, p_name, '{}')
  on conflict (bucket_id, name) do nothing
$$;

-- Waits up to 10 s until the backend p_pid waits for a lock; true once it does.
create or replace function tests.waits_for_lock(p_pid integer) returns boolean
language plpgsql
as $$
begin
  for i in 1..1000 loop
    if exists (select 1 from pg_locks l where l.pid = p_pid and not l.granted) then
      return true;
    end if;
    perform pg_sleep(0.01);
  end loop;
  return false;
end
$$;

-- A small valid chart: lines (id, start, end, singers) over a 60 s song with parts p_parts.
create or replace function tests.chart(p_parts text[], p_lines jsonb) returns jsonb
language sql immutable
as $$
  select jsonb_build_object(
    'schemaVersion', 1,
    'song', jsonb_build_object('title', 'Lied', 'artist', 'Band', 'durationMs', 60000,
                               'key', 'C', 'bpm', 120, 'audioFingerprint', null),
    'parts', to_jsonb(p_parts),
    'lines', coalesce((
      select jsonb_agg(jsonb_build_object(
        'id', l ->> 0, 'startMs', (l ->> 1)::int, 'endMs', (l ->> 2)::int,
        'text', 'Zeile ' || (l ->> 0),
        'words', jsonb_build_array(jsonb_build_object('text', 'Zeile', 'startMs', (l ->> 1)::int,
                                                      'endMs', (l ->> 2)::int)),
        'singers', l -> 3,
        'type', case jsonb_array_length(l -> 3) when 1 then 'solo' when 2 then 'duet' else 'group' end)
        order by ord)
      from jsonb_array_elements(p_lines) with ordinality as t(l, ord)), '[]'::jsonb),
    'referencePitch', jsonb_build_object('hopMs', 10, 'f0Hz', jsonb_build_array(0, 220.5, 440)))
$$;

grant execute on all functions in schema tests to anon, authenticated, service_role;

select plan(1);
select ok(exists (select 1 from pg_proc where proname = 'act_as'), 'test helpers are installed');
select * from finish();
