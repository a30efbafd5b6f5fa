-- Each singer's voice beside the mix: the worker writes every singer's voice as it went into the
-- mix (aligned from song start, with the gain and sound of the mix, before its loudness step) as a
-- file of its own in the mix's folder, and the mix's row lists them. Members read the row and the
-- objects as they read the mix itself (the row through "members read mixes", the objects through
-- the members' read policy on the mixes bucket).

-- A list of {user_id, path}, one per singer; null for mixes made before.
alter table public.mixes add column voices jsonb;

-- The claim names each take's singer, for the voice file it goes into.
create or replace function private.job_input(p_job public.jobs) returns jsonb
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
          select jsonb_agg(jsonb_build_object('storage_path', t -> 'storage_path', 'start_sample', t -> 'start_sample',
                                              'user_id', t -> 'user_id')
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

drop function public.finish_mix_job(uuid, integer, text, text, uuid);

-- A finished mix: the mixes row with its credits (per line, the display names of the players
-- whose takes were mixed, in part order) and its voice files (each a singer of the mixed takes,
-- at most once, in the band's folder); the session is done. A worker that sends no voices
-- leaves them null.
create function public.finish_mix_job(
  p_job uuid, p_duration_ms integer, p_wav_path text, p_mp3_path text, p_lease uuid default null,
  p_voices jsonb default null) returns uuid
language plpgsql security definer set search_path = ''
as $$
declare
  v_job public.jobs;
  v_session public.sessions;
  v_credits jsonb;
  v_voices jsonb;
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

  if p_voices is not null and jsonb_typeof(p_voices) <> 'null' then
    if jsonb_typeof(p_voices) <> 'array' or exists (
      select 1 from jsonb_array_elements(p_voices) v
      where jsonb_typeof(v) <> 'object'
         or jsonb_typeof(v -> 'user_id') is distinct from 'string'
         or jsonb_typeof(v -> 'path') is distinct from 'string'
         or (v ->> 'user_id') !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
    ) then
      raise exception 'Die Stimmen des Mixes sind unvollständig.';
    end if;
    if exists (
      select 1 from jsonb_array_elements(p_voices) v
      where not exists (
        select 1 from jsonb_to_recordset(v_job.settings -> 'takes') as t(user_id uuid)
        where t.user_id = (v ->> 'user_id')::uuid)
    ) or (select count(*) <> count(distinct v ->> 'user_id') from jsonb_array_elements(p_voices) v) then
      raise exception 'Eine Stimme gehört zu keinem Sänger dieses Mixes.';
    end if;
    select coalesce(jsonb_agg(jsonb_build_object(
             'user_id', v ->> 'user_id', 'path', private.band_path(v_job, v ->> 'path')) order by n), '[]'::jsonb)
      into v_voices
    from jsonb_array_elements(p_voices) with ordinality as e(v, n);
  end if;

  insert into public.mixes (group_id, session_id, title, artist, duration_ms, wav_path, mp3_path, credits, voices)
  values (v_session.group_id, v_session.id, v_session.title, v_session.artist, p_duration_ms,
          private.band_path(v_job, p_wav_path), private.band_path(v_job, p_mp3_path), v_credits, v_voices)
  returning id into v_mix;
  update public.sessions s set status = 'done' where s.id = v_session.id;
  delete from public.jobs j where j.id = v_job.id;
  return v_mix;
end
$$;

revoke all on function public.finish_mix_job(uuid, integer, text, text, uuid, jsonb) from public, anon, authenticated;
grant execute on function public.finish_mix_job(uuid, integer, text, text, uuid, jsonb) to service_role;
