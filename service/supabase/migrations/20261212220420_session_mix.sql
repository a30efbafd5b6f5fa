-- Sessions, part 3 of 4: the mix. The host queues it with the chosen takes, and retries or
-- calls off a failed one.

-- Queues the mix with the chosen takes frozen into the job; the session then mixes.
create function public.start_mix(
  p_session uuid, p_autotune boolean, p_strength double precision, p_preset text, p_guide boolean,
  p_allow_partial boolean) returns uuid
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_takes jsonb;
  v_job uuid;
begin
  perform private.require_host(v_session, v_user);
  if v_session.status <> 'recording' then
    raise exception 'Der Mix kann nur während der Aufnahme gestartet werden.';
  end if;
  if p_preset is null or p_preset not in ('clean', 'warm', 'party') then
    raise exception 'Diesen Sound gibt es nicht.';
  end if;
  if p_strength is null or not (p_strength between 0 and 1) then
    raise exception 'Die Stärke muss zwischen 0 und 1 liegen.';
  end if;
  if not coalesce(p_allow_partial, false) and exists (
    select 1 from public.session_players p where p.session_id = v_session.id and not p.finished
  ) then
    raise exception 'Noch nicht alle Stimmen sind abgegeben.';
  end if;

  select jsonb_agg(jsonb_build_object(
           'id', t.id, 'user_id', t.user_id, 'line_id', t.line_id, 'storage_path', t.storage_path,
           'samples', t.samples, 'start_sample', t.start_sample,
           'latency_samples', t.latency_samples) order by t.line_id, t.user_id)
    into v_takes
  from public.takes t
  where t.session_id = v_session.id and t.selected and t.upload_complete;
  if v_takes is null then
    raise exception 'Es gibt noch keinen ausgewählten Take zum Mischen.';
  end if;

  insert into public.jobs (group_id, session_id, kind, settings)
  values (v_session.group_id, v_session.id, 'mix', jsonb_build_object(
    'autotune', coalesce(p_autotune, false), 'strength', p_strength, 'preset', p_preset,
    'guide', coalesce(p_guide, false), 'allow_partial', coalesce(p_allow_partial, false),
    'takes', v_takes))
  returning id into v_job;
  update public.sessions s set status = 'mixing', mix_job_id = v_job where s.id = v_session.id;
  return v_job;
end
$$;

-- After a failed mix: queue it again, or call it off and return to recording (takes stay).
create function public.retry_mix(p_session uuid, p_cancel boolean) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_status text;
begin
  perform private.require_host(v_session, v_user);
  select j.status into v_status from public.jobs j where j.id = v_session.mix_job_id for update;
  if v_session.status <> 'mixing' or v_status is null then
    raise exception 'Gerade entsteht kein Mix.';
  end if;
  if v_status <> 'failed' then
    raise exception 'Der Mix läuft noch.';
  end if;
  if coalesce(p_cancel, false) then
    update public.sessions s set status = 'recording', mix_job_id = null where s.id = v_session.id;
    delete from public.jobs j where j.id = v_session.mix_job_id;
  else
    update public.jobs j
    set status = 'queued', progress = 0, error_message = null, started_at = null, updated_at = now()
    where j.id = v_session.mix_job_id;
  end if;
end
$$;
