-- Sessions, part 2 of 4: recording. Takes are registered, uploaded, chosen and removed;
-- a player submits their voice.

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
