-- Job leases: a claimed job belongs to its worker for a lease time that the worker's progress
-- reports (sent at least every third of the lease) keep renewing. A job whose lease ran out goes
-- back to the next claim, so a worker that died mid-job does not hold it for good. Each claim
-- hands out a new lease token; a call that carries an older token (a worker whose job was
-- handed to another) is refused, so only the current holder can report, fail or finish the job.
-- Calls without a token act as the job's holder, as before.

alter table public.jobs
  add column lease uuid,
  add column lease_seconds integer,
  add column lease_until timestamptz;

-- Jobs that were running before leases existed count as held until their last report plus the
-- old 30 minutes.
update public.jobs set lease_until = updated_at + interval '30 minutes', lease_seconds = 1800
where status = 'running';

-- A running job whose lease token matches (or none given), locked.
create or replace function private.held_job(p_job uuid, p_kind text, p_lease uuid) returns public.jobs
language plpgsql set search_path = ''
as $$
declare
  v_job public.jobs := private.running_job(p_job, p_kind);
begin
  if p_lease is not null and v_job.lease is distinct from p_lease then
    raise exception 'Dieser Auftrag wurde einem anderen Worker übergeben.';
  end if;
  return v_job;
end
$$;
revoke all on function private.held_job(uuid, text, uuid) from public;

drop function public.claim_job();
drop function public.report_job_progress(uuid, integer);
drop function public.fail_job(uuid, text);
drop function public.finish_song_job(uuid, integer, text, text, text, jsonb);
drop function public.finish_mix_job(uuid, integer, text, text);

-- Takes the oldest queued job, or one whose lease ran out, or none. Competing workers skip rows
-- another one has locked, so no job is handed out twice.
create function public.claim_job(p_lease_seconds integer default 120) returns setof public.jobs
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs;
begin
  if p_lease_seconds is null or p_lease_seconds not between 1 and 86400 then
    raise exception 'Die Leihfrist muss zwischen 1 und 86400 Sekunden liegen.';
  end if;
  update public.jobs j
  set status = 'running', progress = 0, error_message = null, started_at = now(), updated_at = now(),
      lease = gen_random_uuid(), lease_seconds = p_lease_seconds,
      lease_until = clock_timestamp() + make_interval(secs => p_lease_seconds)
  where j.id = (
    select q.id from public.jobs q
    where q.status = 'queued'
       or (q.status = 'running' and q.lease_until < clock_timestamp())
    order by q.created_at, q.id
    limit 1
    for update skip locked
  )
  returning j.* into v_job;
  if v_job.id is null then
    return;
  end if;
  if v_job.kind = 'song' then
    update public.songs s set status = 'processing', error_message = null where s.id = v_job.song_id;
  end if;
  return next v_job;
end
$$;

-- Progress, which also renews the lease.
create function public.report_job_progress(p_job uuid, p_progress integer, p_lease uuid default null) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.held_job(p_job, null, p_lease);
begin
  if p_progress is null or p_progress not between 0 and 100 then
    raise exception 'Der Fortschritt muss zwischen 0 und 100 liegen.';
  end if;
  update public.jobs j
  set progress = p_progress, updated_at = now(),
      lease_until = clock_timestamp() + make_interval(secs => coalesce(j.lease_seconds, 1800))
  where j.id = v_job.id;
end
$$;

create function public.fail_job(p_job uuid, p_error text, p_lease uuid default null) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.held_job(p_job, null, p_lease);
  v_error text := coalesce(nullif(btrim(p_error), ''), 'Verarbeitung fehlgeschlagen.');
begin
  update public.jobs j set status = 'failed', error_message = v_error, updated_at = now(), lease = null, lease_until = null
  where j.id = v_job.id;
  if v_job.kind = 'song' then
    update public.songs s set status = 'failed', error_message = v_error where s.id = v_job.song_id;
  end if;
end
$$;

-- A prepared song: its stems, its chart (stored as the song's first chart version, both as the
-- object at p_chart_path and here) and its length.
create function public.finish_song_job(
  p_job uuid, p_duration_ms integer, p_instrumental_path text, p_vocals_path text,
  p_chart_path text, p_chart jsonb, p_lease uuid default null) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.held_job(p_job, 'song', p_lease);
  v_version integer;
begin
  if p_duration_ms is null or p_duration_ms <= 0 then
    raise exception 'Die Songlänge fehlt.';
  end if;
  perform private.check_chart(p_chart);
  select coalesce(max(c.version), 0) + 1 into v_version
  from public.chart_versions c where c.song_id = v_job.song_id;
  insert into public.chart_versions (song_id, version, chart) values (v_job.song_id, v_version, p_chart);
  update public.songs s
  set duration_ms = p_duration_ms,
      instrumental_path = private.band_path(v_job, p_instrumental_path),
      vocals_path = case when p_vocals_path is null then null else private.band_path(v_job, p_vocals_path) end,
      chart_path = private.band_path(v_job, p_chart_path),
      chart_version = v_version,
      status = 'ready',
      error_message = null
  where s.id = v_job.song_id;
  delete from public.jobs j where j.id = v_job.id;
end
$$;

-- A finished mix: the mixes row with its credits (per line, the display names of the players
-- whose takes were mixed, in part order); the session is done.
create function public.finish_mix_job(
  p_job uuid, p_duration_ms integer, p_wav_path text, p_mp3_path text, p_lease uuid default null) returns uuid
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs;
  v_session public.sessions;
  v_credits jsonb;
  v_mix uuid;
begin
  -- The session before the job, in the order the host's procedures lock them.
  select s.* into v_session from public.sessions s
  where s.id = (select j.session_id from public.jobs j where j.id = p_job)
  for update;
  v_job := private.held_job(p_job, 'mix', p_lease);
  if p_duration_ms is null or p_duration_ms <= 0 then
    raise exception 'Die Länge des Mixes fehlt.';
  end if;

  select coalesce(jsonb_object_agg(line_id, names), '{}'::jsonb) into v_credits
  from (
    select t.line_id, jsonb_agg(p.display_name order by p.part) as names
    from jsonb_to_recordset(v_job.settings -> 'takes') as t(line_id text, user_id uuid)
    join public.session_players p on p.session_id = v_session.id and p.user_id = t.user_id
    group by t.line_id
  ) per_line;

  insert into public.mixes (group_id, session_id, title, artist, duration_ms, wav_path, mp3_path, credits)
  values (v_session.group_id, v_session.id, v_session.title, v_session.artist, p_duration_ms,
          private.band_path(v_job, p_wav_path), private.band_path(v_job, p_mp3_path), v_credits)
  returning id into v_mix;
  update public.sessions s set status = 'done' where s.id = v_session.id;
  delete from public.jobs j where j.id = v_job.id;
  return v_mix;
end
$$;

revoke all on function
  public.claim_job(integer), public.report_job_progress(uuid, integer, uuid), public.fail_job(uuid, text, uuid),
  public.finish_song_job(uuid, integer, text, text, text, jsonb, uuid),
  public.finish_mix_job(uuid, integer, text, text, uuid)
from public, anon, authenticated;

grant execute on function
  public.claim_job(integer), public.report_job_progress(uuid, integer, uuid), public.fail_job(uuid, text, uuid),
  public.finish_song_job(uuid, integer, text, text, text, jsonb, uuid),
  public.finish_mix_job(uuid, integer, text, text, uuid)
to service_role;
