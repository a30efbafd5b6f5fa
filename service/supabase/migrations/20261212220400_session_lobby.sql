-- Sessions, part 1 of 4: the shared checks of every session procedure, then the lobby:
-- create, join, leave, cancel, assign and shuffle parts, readiness and the start.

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
