-- Procedures for sessions: the lobby, recording, the mix and the shared reveal.

-- The session, locked, if the caller belongs to its band. Locking serialises every change of
-- one session, so two players never take the same seat.
create function private.member_session(p_session uuid, p_user uuid) returns public.sessions
language plpgsql set search_path = ''
as $$
declare
  v_session public.sessions;
begin
  select s.* into v_session from public.sessions s
  where s.id = p_session
    and exists (select 1 from public.group_members m
                where m.group_id = s.group_id and m.user_id = p_user)
  for update of s;
  if not found then
    raise exception 'Diese Session wurde nicht gefunden.';
  end if;
  return v_session;
end
$$;

create function private.require_host(p_session public.sessions, p_user uuid) returns void
language plpgsql set search_path = ''
as $$
begin
  if p_session.host_id is distinct from p_user then
    raise exception 'Das darf nur der Host der Session.';
  end if;
end
$$;

create function private.require_lobby(p_session public.sessions) returns void
language plpgsql set search_path = ''
as $$
begin
  if p_session.status <> 'lobby' then
    raise exception 'Die Besetzung steht schon fest.';
  end if;
end
$$;

create function private.require_recording(p_session public.sessions) returns void
language plpgsql set search_path = ''
as $$
begin
  if p_session.status <> 'recording' then
    raise exception 'Aufnahmen sind nur während der Aufnahmephase möglich.';
  end if;
end
$$;

-- The caller's part in the session.
create function private.player_part(p_session uuid, p_user uuid) returns text
language plpgsql set search_path = ''
as $$
declare
  v_part text;
begin
  select p.part into v_part from public.session_players p
  where p.session_id = p_session and p.user_id = p_user;
  if v_part is null then
    raise exception 'Du singst in dieser Session nicht mit.';
  end if;
  return v_part;
end
$$;

-- A change of the cast: everyone confirms their part again.
create function private.cast_changed(p_session uuid) returns void
language sql set search_path = ''
as $$
  update public.sessions s set assignment_version = s.assignment_version + 1 where s.id = p_session;
  update public.session_players p set ready = false where p.session_id = p_session;
$$;

-- The session's copy of a chart for p_count voices. A chart already written for parts P1..Pn
-- stays as it is; otherwise solo lines are dealt out anew in turn over P1..Pn and every line of
-- several voices is sung by all parts.
create function private.chart_for_voices(p_chart jsonb, p_count integer) returns jsonb
language plpgsql immutable set search_path = ''
as $$
declare
  v_parts jsonb := (select jsonb_agg('P' || i order by i) from generate_series(1, p_count) i);
  v_lines jsonb := '[]'::jsonb;
  v_line jsonb;
  v_turn integer := 0;
begin
  if (select jsonb_agg(e order by e) from jsonb_array_elements(p_chart -> 'parts') e) = v_parts then
    return p_chart;
  end if;
  for v_line in select e from jsonb_array_elements(p_chart -> 'lines') e loop
    if jsonb_array_length(v_line -> 'singers') = 1 then
      v_line := v_line || jsonb_build_object(
        'singers', jsonb_build_array('P' || (v_turn % p_count + 1)), 'type', 'solo');
      v_turn := v_turn + 1;
    else
      v_line := v_line || jsonb_build_object(
        'singers', v_parts,
        'type', case when p_count = 2 and v_line ->> 'type' = 'duet' then 'duet' else 'group' end);
    end if;
    v_lines := v_lines || jsonb_build_array(v_line);
  end loop;
  return p_chart || jsonb_build_object('parts', v_parts, 'lines', v_lines);
end
$$;

create function private.display_name(p_name text) returns text
language plpgsql immutable set search_path = ''
as $$
declare
  v_name text := btrim(coalesce(p_name, ''));
begin
  if char_length(v_name) not between 1 and 40 then
    raise exception 'Bitte einen Anzeigenamen mit höchstens 40 Zeichen angeben.';
  end if;
  return v_name;
end
$$;

revoke all on function private.member_session(uuid, uuid), private.require_host(public.sessions, uuid),
  private.require_lobby(public.sessions), private.require_recording(public.sessions),
  private.player_part(uuid, uuid), private.cast_changed(uuid), private.chart_for_voices(jsonb, integer),
  private.display_name(text) from public;

-- Lobby --------------------------------------------------------------------------------------

create function public.create_session(p_song uuid, p_version integer, p_count integer, p_name text)
returns uuid
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_song public.songs := private.member_song(p_song, v_user);
  v_name text := private.display_name(p_name);
  v_chart jsonb;
  v_id uuid := gen_random_uuid();
begin
  if v_song.status <> 'ready' then
    raise exception 'Dieser Song ist noch nicht bereit.';
  end if;
  if p_count is null or p_count not between 2 and 8 then
    raise exception 'Eine Session braucht 2 bis 8 Stimmen.';
  end if;
  select c.chart into v_chart from public.chart_versions c
  where c.song_id = v_song.id and c.version = p_version;
  if v_chart is null then
    raise exception 'Diese Chart-Version gibt es nicht.';
  end if;

  insert into public.sessions (id, group_id, song_id, host_id, title, artist, player_count)
  values (v_id, v_song.group_id, v_song.id, v_user, v_song.title, v_song.artist, p_count);
  insert into public.session_charts (session_id, chart, source_version)
  values (v_id, private.chart_for_voices(v_chart, p_count), p_version);
  insert into public.session_players (session_id, group_id, user_id, part, display_name)
  values (v_id, v_song.group_id, v_user, 'P1', v_name);
  return v_id;
end
$$;

-- Takes the lowest free seat. Joining again only updates the display name.
create function public.join_session(p_session uuid, p_name text) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_name text := private.display_name(p_name);
  v_part text;
begin
  perform private.require_lobby(v_session);
  if exists (select 1 from public.session_players p
             where p.session_id = v_session.id and p.user_id = v_user) then
    update public.session_players p set display_name = v_name
    where p.session_id = v_session.id and p.user_id = v_user;
    return;
  end if;
  select 'P' || i into v_part from generate_series(1, v_session.player_count) i
  where not exists (select 1 from public.session_players p
                    where p.session_id = v_session.id and p.part = 'P' || i)
  order by i limit 1;
  if v_part is null then
    raise exception 'Alle Plätze sind schon vergeben.';
  end if;
  insert into public.session_players (session_id, group_id, user_id, part, display_name)
  values (v_session.id, v_session.group_id, v_user, v_part, v_name);
  perform private.cast_changed(v_session.id);
end
$$;

create function public.leave_session(p_session uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
begin
  perform private.player_part(v_session.id, v_user);
  if v_session.host_id = v_user then
    raise exception 'Als Host kannst du die Session nur absagen.';
  end if;
  perform private.require_lobby(v_session);
  delete from public.session_players p where p.session_id = v_session.id and p.user_id = v_user;
  perform private.cast_changed(v_session.id);
end
$$;

create function public.cancel_session(p_session uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
begin
  perform private.require_host(v_session, v_user);
  if v_session.status not in ('lobby', 'recording') then
    raise exception 'Diese Session kann nicht mehr abgesagt werden.';
  end if;
  update public.sessions s set status = 'cancelled' where s.id = v_session.id;
end
$$;

-- Gives a player a part; whoever held it takes the player's old part.
create function public.assign_session_part(p_session uuid, p_user uuid, p_part text) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_old_part text;
begin
  perform private.require_host(v_session, v_user);
  perform private.require_lobby(v_session);
  select p.part into v_old_part from public.session_players p
  where p.session_id = v_session.id and p.user_id = p_user;
  if v_old_part is null then
    raise exception 'Diese Person singt in dieser Session nicht mit.';
  end if;
  if p_part is null or p_part not in (select 'P' || i from generate_series(1, v_session.player_count) i) then
    raise exception 'Diesen Part gibt es in dieser Session nicht.';
  end if;
  update public.session_players p set part = v_old_part
  where p.session_id = v_session.id and p.part = p_part and p.user_id <> p_user;
  update public.session_players p set part = p_part
  where p.session_id = v_session.id and p.user_id = p_user;
  perform private.cast_changed(v_session.id);
end
$$;

-- Deals the session's parts out to the players at random.
create function public.shuffle_session_parts(p_session uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
begin
  perform private.require_host(v_session, v_user);
  perform private.require_lobby(v_session);
  if (select count(*) from public.session_players p where p.session_id = v_session.id) < 2 then
    raise exception 'Zum Auslosen braucht es mindestens zwei Stimmen.';
  end if;
  with players as (
    select p.user_id, row_number() over (order by random()) as n
    from public.session_players p where p.session_id = v_session.id
  ), parts as (
    select 'P' || i as part, row_number() over (order by random()) as n
    from generate_series(1, v_session.player_count) i
  )
  update public.session_players p set part = parts.part
  from players join parts using (n)
  where p.session_id = v_session.id and p.user_id = players.user_id;
  perform private.cast_changed(v_session.id);
end
$$;

-- Readiness holds for one assignment: p_revision must be the assignment the player saw.
-- Withdrawing readiness needs no revision.
create function public.set_session_ready(p_session uuid, p_ready boolean, p_revision integer)
returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
begin
  perform private.player_part(v_session.id, v_user);
  perform private.require_lobby(v_session);
  if coalesce(p_ready, false) and p_revision is distinct from v_session.assignment_version then
    raise exception 'Die Besetzung hat sich geändert. Bitte prüfe deinen Part und bestätige erneut.';
  end if;
  update public.session_players p set ready = coalesce(p_ready, false)
  where p.session_id = v_session.id and p.user_id = v_user;
end
$$;

create function public.start_session(p_session uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
begin
  perform private.require_host(v_session, v_user);
  perform private.require_lobby(v_session);
  if (select count(*) from public.session_players p where p.session_id = v_session.id)
     < v_session.player_count then
    raise exception 'Noch sind nicht alle Plätze besetzt.';
  end if;
  if exists (select 1 from public.session_players p where p.session_id = v_session.id and not p.ready) then
    raise exception 'Noch sind nicht alle bereit.';
  end if;
  update public.sessions s set status = 'recording' where s.id = v_session.id;
end
$$;

-- Recording ----------------------------------------------------------------------------------

-- The line ids of the session chart that a part sings, in chart order.
create function private.part_lines(p_session uuid, p_part text) returns setof text
language sql stable set search_path = ''
as $$
  select l ->> 'id'
  from public.session_charts c, jsonb_array_elements(c.chart -> 'lines') with ordinality as t(l, ord)
  where c.session_id = p_session and (l -> 'singers') ? p_part
  order by ord
$$;

-- The caller's own take, locked. Its session is locked first: every procedure of a session
-- locks the session before any of its takes, so two calls never wait for each other in a circle.
create function private.own_take(p_take uuid, p_user uuid) returns public.takes
language plpgsql set search_path = ''
as $$
declare
  v_take public.takes;
begin
  perform 1 from public.sessions s
  where s.id = (select t.session_id from public.takes t where t.id = p_take and t.user_id = p_user)
  for update;
  select t.* into v_take from public.takes t
  where t.id = p_take and t.user_id = p_user
    and exists (select 1 from public.group_members m
                where m.group_id = t.group_id and m.user_id = p_user)
  for update;
  if not found then
    raise exception 'Dieser Take wurde nicht gefunden.';
  end if;
  return v_take;
end
$$;

revoke all on function private.part_lines(uuid, text), private.own_take(uuid, uuid) from public;

-- Registers a take before its upload. The same take id gives the same object path, so an
-- interrupted upload resumes. The byte count must be that of a mono 24-bit WAV file of
-- p_samples samples (68 header bytes, 3 bytes a sample).
create function public.register_take(
  p_id uuid, p_session uuid, p_line text, p_samples bigint, p_start bigint, p_latency bigint,
  p_bytes bigint, out upload_complete boolean, out storage_path text)
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_part text := private.player_part(p_session, v_user);
  v_take public.takes;
  v_attempt integer;
begin
  if p_id is null then
    raise exception 'Dieser Take wurde nicht gefunden.';
  end if;
  select t.* into v_take from public.takes t where t.id = p_id;
  if found then
    if v_take.user_id <> v_user or v_take.session_id <> v_session.id
       or v_take.line_id is distinct from p_line then
      raise exception 'Diese Take-ID ist schon vergeben.';
    end if;
    if not v_take.upload_complete then
      perform private.require_recording(v_session);
      -- The upload reached storage but its completion never arrived (the app closed in
      -- between): the take is complete, since uploading the stored object again is refused.
      if exists (select 1 from storage.objects o
                 where o.bucket_id = 'takes' and o.name = v_take.storage_path) then
        update public.takes t set upload_complete = true where t.id = v_take.id;
        v_take.upload_complete := true;
      end if;
    end if;
    upload_complete := v_take.upload_complete;
    storage_path := v_take.storage_path;
    return;
  end if;

  perform private.require_recording(v_session);
  if p_line is null or p_line not in (select private.part_lines(v_session.id, v_part)) then
    raise exception 'Diese Zeile gehört nicht zu deinem Part.';
  end if;
  if p_samples is null or p_samples not between 1 and 172800000
     or p_start is null or p_latency is null then
    raise exception 'Die Angaben zum Take sind ungültig.';
  end if;
  if p_bytes is distinct from 68 + 3 * p_samples then
    raise exception 'Die Take-Datei passt nicht zu ihrer Länge.';
  end if;

  select coalesce(max(t.attempt), 0) + 1 into v_attempt from public.takes t
  where t.session_id = v_session.id and t.user_id = v_user and t.line_id = p_line;
  insert into public.takes (id, group_id, session_id, user_id, line_id, storage_path, attempt,
                            samples, start_sample, latency_samples, size_bytes)
  values (p_id, v_session.group_id, v_session.id, v_user, p_line,
          v_session.group_id || '/' || v_session.id || '/' || v_user || '/' || p_id || '.wav',
          v_attempt, p_samples, p_start, p_latency, p_bytes)
  returning takes.upload_complete, takes.storage_path into upload_complete, storage_path;
end
$$;

create function public.complete_take_upload(p_take uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_take public.takes := private.own_take(p_take, v_user);
begin
  if v_take.upload_complete then
    return;
  end if;
  perform private.require_recording(private.member_session(v_take.session_id, v_user));
  if not exists (select 1 from storage.objects o
                 where o.bucket_id = 'takes' and o.name = v_take.storage_path) then
    raise exception 'Der Take ist noch nicht vollständig hochgeladen.';
  end if;
  update public.takes t set upload_complete = true where t.id = v_take.id;
end
$$;

-- Chooses the take for its line; the line's previously chosen take of this singer is released.
create function public.select_take(p_take uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_take public.takes := private.own_take(p_take, v_user);
begin
  perform private.require_recording(private.member_session(v_take.session_id, v_user));
  if not v_take.upload_complete then
    raise exception 'Bitte den Take zuerst vollständig hochladen.';
  end if;
  update public.takes t set selected = false
  where t.session_id = v_take.session_id and t.user_id = v_user and t.line_id = v_take.line_id
    and t.selected and t.id <> v_take.id;
  update public.takes t set selected = true where t.id = v_take.id;
end
$$;

-- Forgets a take that is not chosen (its object is removed by the page beforehand).
create function public.remove_take(p_take uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_take public.takes := private.own_take(p_take, v_user);
begin
  if v_take.selected then
    raise exception 'Ein ausgewählter Take kann nicht gelöscht werden.';
  end if;
  delete from public.takes t where t.id = v_take.id;
end
$$;

-- Submits the caller's voice: every line of their part has a chosen, uploaded take.
create function public.finish_recording(p_session uuid, p_latency double precision) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_part text := private.player_part(p_session, v_user);
begin
  perform private.require_recording(v_session);
  if p_latency is null or p_latency = 'NaN'::double precision or abs(p_latency) > 2000 then
    raise exception 'Ungültiger Latenz-Offset.';
  end if;
  if not exists (select private.part_lines(v_session.id, v_part)) then
    raise exception 'Dein Part hat keine Zeilen.';
  end if;
  if exists (
    select 1 from private.part_lines(v_session.id, v_part) as line(id)
    where not exists (select 1 from public.takes t
                      where t.session_id = v_session.id and t.user_id = v_user
                        and t.line_id = line.id and t.selected and t.upload_complete)
  ) then
    raise exception 'Bitte zuerst für jede deiner Zeilen einen Take hochladen und auswählen.';
  end if;
  update public.session_players p set finished = true, latency_ms = p_latency
  where p.session_id = v_session.id and p.user_id = v_user;
end
$$;

-- Mix and reveal -----------------------------------------------------------------------------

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

create function public.set_reveal_ready(p_session uuid, p_ready boolean) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
begin
  perform private.player_part(v_session.id, v_user);
  if v_session.status <> 'done' then
    raise exception 'Der Mix ist noch nicht fertig.';
  end if;
  update public.session_players p set reveal_ready = coalesce(p_ready, false)
  where p.session_id = v_session.id and p.user_id = v_user;
end
$$;

-- The shared start lies 15 seconds ahead of the service clock at the moment of the call. The
-- host schedules it once their own player is prepared, so the host hears it too.
create function public.schedule_reveal(p_session uuid) returns timestamptz
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_session public.sessions := private.member_session(p_session, v_user);
  v_at timestamptz := clock_timestamp() + interval '15 seconds';
begin
  perform private.require_host(v_session, v_user);
  if v_session.status <> 'done' then
    raise exception 'Der Mix ist noch nicht fertig.';
  end if;
  if not exists (select 1 from public.session_players p
                 where p.session_id = v_session.id and p.user_id = v_user and p.reveal_ready) then
    raise exception 'Bitte zuerst deinen Player vorbereiten.';
  end if;
  update public.sessions s set reveal_at = v_at where s.id = v_session.id;
  return v_at;
end
$$;

-- The service clock in epoch milliseconds at the moment of the call (not of the transaction).
create function public.server_clock() returns bigint
language sql volatile set search_path = ''
as $$
  select floor(extract(epoch from clock_timestamp()) * 1000)::bigint
$$;
