-- A claim hands the worker everything its job needs, so the worker reads no rows of its own:
-- a song job gets the song's title, artist, original and lyrics paths; a mix job gets the takes
-- frozen when the mix was asked for, the mix settings with their defaults applied here, the
-- session's chart and the song's stem paths. Fairness across bands and leases stay as they were.
--
-- The refusals a worker branches on carry their own error codes (the German messages are for
-- people reading logs): LJ001 the job is not running (cancelled, removed or finished), LJ002 the
-- job was handed to another worker.
--
-- A failed job says what failed by a code (`error_code` of the job and its song), which the page
-- words; `error_message` keeps the failure's own words where it has some (a decoder's message),
-- else the general sentence.

create or replace function private.running_job(p_job uuid, p_kind text) returns public.jobs
language plpgsql set search_path = ''
as $$
declare
  v_job public.jobs;
begin
  select j.* into v_job from public.jobs j where j.id = p_job for update;
  if not found or v_job.status <> 'running' or (p_kind is not null and v_job.kind <> p_kind) then
    raise exception using errcode = 'LJ001', message = 'Dieser Auftrag läuft nicht.';
  end if;
  return v_job;
end
$$;

create or replace function private.held_job(p_job uuid, p_kind text, p_lease uuid) returns public.jobs
language plpgsql set search_path = ''
as $$
declare
  v_job public.jobs := private.running_job(p_job, p_kind);
begin
  if p_lease is not null and v_job.lease is distinct from p_lease then
    raise exception using errcode = 'LJ002', message = 'Dieser Auftrag wurde einem anderen Worker übergeben.';
  end if;
  return v_job;
end
$$;

-- What the worker needs for a job, read as the claim hands it out.
create function private.job_input(p_job public.jobs) returns jsonb
language sql stable set search_path = ''
as $$
  select case p_job.kind
    when 'song' then (
      select jsonb_build_object(
        'title', s.title, 'artist', s.artist, 'original_path', s.original_path,
        -- The page stores the lyrics beside the original (see private.may_write_song_object).
        'lyrics_path', regexp_replace(s.original_path, '[^/]*$', 'lyrics.txt'))
      from public.songs s where s.id = p_job.song_id)
    when 'mix' then (
      select jsonb_build_object(
        -- Defaults for a setting the job lacks; a job never fails its claim.
        'preset', coalesce(p_job.settings ->> 'preset', 'clean'),
        'autotune', case when jsonb_typeof(p_job.settings -> 'autotune') = 'boolean'
                         then p_job.settings -> 'autotune' else 'false' end,
        'strength', case when jsonb_typeof(p_job.settings -> 'strength') = 'number'
                         then p_job.settings -> 'strength' else '0.4' end,
        'guide', case when jsonb_typeof(p_job.settings -> 'guide') = 'boolean'
                      then p_job.settings -> 'guide' else 'false' end,
        'takes', coalesce((
          select jsonb_agg(jsonb_build_object('storage_path', t -> 'storage_path', 'start_sample', t -> 'start_sample')
                           order by n)
          from jsonb_array_elements(
            case when jsonb_typeof(p_job.settings -> 'takes') = 'array' then p_job.settings -> 'takes' else '[]' end)
            with ordinality as f(t, n)), '[]'::jsonb),
        'chart', c.chart,
        'instrumental_path', so.instrumental_path,
        'vocals_path', so.vocals_path)
      from public.sessions se
      join public.songs so on so.id = se.song_id
      left join public.session_charts c on c.session_id = se.id
      where se.id = p_job.session_id)
  end
$$;
revoke all on function private.job_input(public.jobs) from public;

drop function public.claim_job(integer);

-- Each claim goes to the band whose last claim lies furthest back (a band never served first),
-- within that band to its oldest job; a job whose lease ran out is claimable again.
create function public.claim_job(p_lease_seconds integer default 120)
returns table (id uuid, kind text, group_id uuid, song_id uuid, session_id uuid, lease uuid, input jsonb)
language plpgsql security definer set search_path = ''
as $$
#variable_conflict use_column
declare
  v_job public.jobs;
begin
  if p_lease_seconds is null or p_lease_seconds not between 1 and 86400 then
    raise exception 'Die Leihfrist muss zwischen 1 und 86400 Sekunden liegen.';
  end if;
  -- Competing workers skip rows another one has locked, so no job is handed out twice.
  update public.jobs j
  set status = 'running', progress = 0, error_message = null, started_at = now(), updated_at = now(),
      lease = gen_random_uuid(), lease_seconds = p_lease_seconds,
      lease_until = clock_timestamp() + make_interval(secs => p_lease_seconds)
  where j.id = (
    select q.id from public.jobs q
    left join private.job_turns t on t.group_id = q.group_id
    where q.status = 'queued'
       or (q.status = 'running' and q.lease_until < clock_timestamp())
    order by t.last_claim nulls first, q.created_at, q.id
    limit 1
    for update of q skip locked
  )
  returning j.* into v_job;
  if v_job.id is null then
    return;
  end if;
  insert into private.job_turns as t (group_id, last_claim) values (v_job.group_id, clock_timestamp())
  on conflict (group_id) do update set last_claim = excluded.last_claim;
  if v_job.kind = 'song' then
    update public.songs s set status = 'processing', error_message = null where s.id = v_job.song_id;
  end if;
  return query select v_job.id, v_job.kind, v_job.group_id, v_job.song_id, v_job.session_id, v_job.lease,
                      private.job_input(v_job);
end
$$;

revoke all on function public.claim_job(integer) from public, anon, authenticated;
grant execute on function public.claim_job(integer) to service_role;

-- Failure codes ---------------------------------------------------------------------------------

alter table public.jobs add column error_code text;
alter table public.songs add column error_code text;

-- The code belongs to the message: whatever clears the message (a claim, a retry, a finish)
-- clears the code with it.
create function private.clear_error_code() returns trigger
language plpgsql set search_path = ''
as $$
begin
  if new.error_message is null then
    new.error_code := null;
  end if;
  return new;
end
$$;
revoke all on function private.clear_error_code() from public;
create trigger jobs_error_code before insert or update on public.jobs
  for each row execute function private.clear_error_code();
create trigger songs_error_code before insert or update on public.songs
  for each row execute function private.clear_error_code();

drop function public.fail_job(uuid, text, uuid);

create function public.fail_job(p_job uuid, p_error text default null, p_lease uuid default null, p_code text default null)
returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.held_job(p_job, null, p_lease);
  v_error text := coalesce(nullif(btrim(p_error), ''), 'Verarbeitung fehlgeschlagen.');
  v_code text := nullif(btrim(p_code), '');
begin
  if v_code is not null and v_code !~ '^[a-z]+\.[a-z_]+$' then
    raise exception 'Ungültiger Fehlercode.';
  end if;
  update public.jobs j
  set status = 'failed', error_message = v_error, error_code = v_code, updated_at = now(), lease = null, lease_until = null
  where j.id = v_job.id;
  if v_job.kind = 'song' then
    update public.songs s set status = 'failed', error_message = v_error, error_code = v_code where s.id = v_job.song_id;
  end if;
end
$$;

revoke all on function public.fail_job(uuid, text, uuid, text) from public, anon, authenticated;
grant execute on function public.fail_job(uuid, text, uuid, text) to service_role;
