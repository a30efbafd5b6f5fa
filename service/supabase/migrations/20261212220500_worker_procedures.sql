-- Procedures for the processing service (service_role only): take the oldest queued job,
-- report its progress, fail it, or finish it with its results. A finished job is removed; its
-- outcome lives on in the song or the mix.

-- A job that is running, locked.
create function private.running_job(p_job uuid, p_kind text) returns public.jobs
language plpgsql set search_path = ''
as $$
declare
  v_job public.jobs;
begin
  select j.* into v_job from public.jobs j where j.id = p_job for update;
  if not found or v_job.status <> 'running' or (p_kind is not null and v_job.kind <> p_kind) then
    raise exception 'Dieser Auftrag läuft nicht.';
  end if;
  return v_job;
end
$$;

-- An object path of the job's band.
create function private.band_path(p_job public.jobs, p_path text) returns text
language plpgsql immutable set search_path = ''
as $$
begin
  if p_path is null or p_path not like p_job.group_id || '/%' or p_path like '%/../%' then
    raise exception 'Der Pfad gehört nicht zur Band dieses Auftrags.';
  end if;
  return p_path;
end
$$;

revoke all on function private.running_job(uuid, text), private.band_path(public.jobs, text) from public;

-- Takes the oldest queued job, or none. Competing workers skip rows another one has locked,
-- so no job is handed out twice. A running job that has reported nothing for 30 minutes counts
-- as queued again: its worker is taken to be gone, and the song or mix is not stuck for good.
create function public.claim_job() returns setof public.jobs
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs;
begin
  update public.jobs j
  set status = 'running', progress = 0, error_message = null, started_at = now(), updated_at = now()
  where j.id = (
    select q.id from public.jobs q
    where q.status = 'queued'
       or (q.status = 'running' and q.updated_at < now() - interval '30 minutes')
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

create function public.report_job_progress(p_job uuid, p_progress integer) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.running_job(p_job, null);
begin
  if p_progress is null or p_progress not between 0 and 100 then
    raise exception 'Der Fortschritt muss zwischen 0 und 100 liegen.';
  end if;
  update public.jobs j set progress = p_progress, updated_at = now() where j.id = v_job.id;
end
$$;

create function public.fail_job(p_job uuid, p_error text) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.running_job(p_job, null);
  v_error text := coalesce(nullif(btrim(p_error), ''), 'Verarbeitung fehlgeschlagen.');
begin
  update public.jobs j set status = 'failed', error_message = v_error, updated_at = now()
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
  p_chart_path text, p_chart jsonb) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs := private.running_job(p_job, 'song');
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
  p_job uuid, p_duration_ms integer, p_wav_path text, p_mp3_path text) returns uuid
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
  v_job := private.running_job(p_job, 'mix');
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

-- Who may call what: the page's procedures for signed-in users, the worker's for the service
-- role, nothing for anonymous callers.
revoke all on all functions in schema public from public, anon, authenticated;

grant execute on function
  public.create_group_invite(uuid), public.join_group(uuid),
  public.register_song(uuid, text, text, text, bigint, text, text),
  public.complete_song_upload(uuid), public.cancel_song_upload(uuid), public.retry_song(uuid),
  public.save_chart(uuid, integer, jsonb),
  public.create_session(uuid, integer, integer, text), public.join_session(uuid, text),
  public.leave_session(uuid), public.cancel_session(uuid),
  public.assign_session_part(uuid, uuid, text), public.shuffle_session_parts(uuid),
  public.set_session_ready(uuid, boolean, integer), public.start_session(uuid),
  public.register_take(uuid, uuid, text, bigint, bigint, bigint, bigint),
  public.complete_take_upload(uuid), public.select_take(uuid), public.remove_take(uuid),
  public.finish_recording(uuid, double precision),
  public.start_mix(uuid, boolean, double precision, text, boolean, boolean),
  public.retry_mix(uuid, boolean), public.set_reveal_ready(uuid, boolean),
  public.schedule_reveal(uuid), public.server_clock()
to authenticated;

grant execute on function
  public.claim_job(), public.report_job_progress(uuid, integer), public.fail_job(uuid, text),
  public.finish_song_job(uuid, integer, text, text, text, jsonb),
  public.finish_mix_job(uuid, integer, text, text)
to service_role;
