-- Privacy inside a band, and leaving it.
--
-- A take's audio is its singer's: only they read its object, before and after submitting (the
-- processing service mixes as the service role). Take rows show the singer all of their own;
-- the other players of the session see only the chosen, uploaded ones, which the cast line
-- counts; band members outside the session see none. A partial mix takes submitted voices only.
--
-- Members leave, the owner removes members and revokes the current invite. Whoever leaves keeps
-- nothing of the band and the band keeps what they gave it: their takes stay stored (mixed only
-- if they submitted them), their seat in a lobby is freed, their seat in a session past the lobby
-- stays with its state, and a session they host passes to its first remaining player by part (one
-- in lobby or recording without such a player is cancelled). The owner leaves last: leaving as
-- the only member deletes the band.

-- Takes ---------------------------------------------------------------------------------------

-- The caller plays in the session and still belongs to its band.
create function private.plays_in(p_session uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.session_players p
    join public.group_members m on m.group_id = p.group_id and m.user_id = p.user_id
    where p.session_id = p_session and p.user_id = auth.uid()
  )
$$;

-- The object of one of the caller's own takes, in a band they belong to.
create function private.may_read_take_object(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.takes t
    join public.group_members m on m.group_id = t.group_id and m.user_id = t.user_id
    where t.storage_path = p_name and t.user_id = auth.uid()
  )
$$;

revoke all on function private.plays_in(uuid), private.may_read_take_object(text) from public;
grant execute on function private.plays_in(uuid), private.may_read_take_object(text) to authenticated;

drop policy "members read takes" on public.takes;
create policy "singers read their takes, players the chosen ones" on public.takes
  for select to authenticated
  using (
    (user_id = auth.uid() and private.is_member(group_id))
    or (selected and upload_complete and private.plays_in(session_id))
  );

drop policy "lyrafold members read band objects" on storage.objects;
create policy "lyrafold members read band objects" on storage.objects
  for select to authenticated
  using (
    bucket_id in ('songs', 'stems', 'charts', 'mixes')
    and private.is_member_text((storage.foldername(name))[1])
  );
create policy "lyrafold singers read their takes" on storage.objects
  for select to authenticated
  using (bucket_id = 'takes' and private.may_read_take_object(name));

-- Queues the mix with the chosen takes of the submitted voices frozen into the job.
create or replace function public.start_mix(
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
  join public.session_players p on p.session_id = t.session_id and p.user_id = t.user_id and p.finished
  where t.session_id = v_session.id and t.selected and t.upload_complete;
  if v_takes is null then
    raise exception 'Noch hat niemand eine Stimme abgegeben. Gemischt werden nur abgegebene Stimmen.';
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

-- Members ---------------------------------------------------------------------------------------

-- The band, locked, if p_user owns it. Changes of membership lock the band without its key, so
-- they take turns while inserts that check the band's key (a player joining a session) go on:
-- such an insert may hold its session, which the change of membership then waits for.
create function private.owned_group(p_group uuid, p_user uuid, p_refusal text) returns public.groups
language plpgsql set search_path = ''
as $$
declare
  v_group public.groups;
begin
  select g.* into v_group from public.groups g where g.id = p_group and g.owner_id = p_user for no key update;
  if not found then
    raise exception '%', p_refusal;
  end if;
  return v_group;
end
$$;

-- Takes p_user out of the band (see the top of this file for what stays). The caller holds the
-- band's lock; the sessions are locked in id order, before any of their players.
create function private.drop_member(p_group uuid, p_user uuid) returns void
language plpgsql set search_path = ''
as $$
declare
  v_session public.sessions;
  v_heir uuid;
begin
  delete from public.group_members m where m.group_id = p_group and m.user_id = p_user;
  for v_session in
    select s.* from public.sessions s
    where s.group_id = p_group and s.status <> 'cancelled'
      and (s.host_id = p_user
           or exists (select 1 from public.session_players p
                      where p.session_id = s.id and p.user_id = p_user))
    order by s.id
    for update of s
  loop
    if v_session.status = 'lobby'
       and exists (select 1 from public.session_players p
                   where p.session_id = v_session.id and p.user_id = p_user) then
      delete from public.session_players p where p.session_id = v_session.id and p.user_id = p_user;
      perform private.cast_changed(v_session.id);
    end if;
    if v_session.host_id = p_user then
      select p.user_id into v_heir from public.session_players p
      join public.group_members m on m.group_id = p.group_id and m.user_id = p.user_id
      where p.session_id = v_session.id and p.user_id <> p_user
      order by p.part limit 1;
      if v_heir is not null then
        update public.sessions s set host_id = v_heir where s.id = v_session.id;
      elsif v_session.status in ('lobby', 'recording') then
        update public.sessions s set status = 'cancelled' where s.id = v_session.id;
      end if;
    end if;
  end loop;
end
$$;

revoke all on function private.owned_group(uuid, uuid, text), private.drop_member(uuid, uuid) from public;

-- The band's members, oldest first, each with the display name they last sang under in the band
-- (none before their first session). Empty for anyone outside the band.
create function public.list_group_members(p_group uuid)
returns table (user_id uuid, display_name text, joined_at timestamptz, is_owner boolean)
language sql stable security definer set search_path = ''
as $$
  select m.user_id,
         (select p.display_name from public.session_players p
          where p.group_id = m.group_id and p.user_id = m.user_id
          order by p.joined_at desc limit 1),
         m.joined_at,
         m.user_id = g.owner_id
  from public.group_members m
  join public.groups g on g.id = m.group_id
  where m.group_id = p_group
    and exists (select 1 from public.group_members me
                where me.group_id = p_group and me.user_id = auth.uid())
  order by m.joined_at, m.user_id
$$;

create function public.leave_group(p_group uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_group public.groups;
begin
  select g.* into v_group from public.groups g
  where g.id = p_group
    and exists (select 1 from public.group_members m where m.group_id = g.id and m.user_id = v_user)
  for no key update;
  if not found then
    raise exception 'Diese Band wurde nicht gefunden.';
  end if;
  if v_group.owner_id = v_user then
    if exists (select 1 from public.group_members m where m.group_id = p_group and m.user_id <> v_user) then
      raise exception 'Wer die Band gegründet hat, verlässt sie als Letztes. Entferne zuerst die anderen Mitglieder, dann kannst du gehen.';
    end if;
    delete from public.groups g where g.id = p_group;
    return;
  end if;
  perform private.drop_member(p_group, v_user);
end
$$;

create function public.remove_group_member(p_group uuid, p_user uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_group public.groups := private.owned_group(p_group, v_user,
    'Nur wer die Band gegründet hat, kann Mitglieder entfernen.');
begin
  if p_user = v_user then
    raise exception 'Du kannst dich nicht selbst entfernen. Um zu gehen, verlasse die Band.';
  end if;
  if p_user is null or not exists (select 1 from public.group_members m
                                   where m.group_id = v_group.id and m.user_id = p_user) then
    raise exception 'Diese Person ist kein Mitglied der Band.';
  end if;
  perform private.drop_member(v_group.id, p_user);
end
$$;

-- Ends the band's current invite at once; without one nothing changes.
create function public.revoke_group_invite(p_group uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_group public.groups := private.owned_group(p_group, private.caller(),
    'Nur wer die Band gegründet hat, kann Einladungen widerrufen.');
begin
  delete from public.group_invites i where i.group_id = v_group.id;
end
$$;

revoke all on function public.list_group_members(uuid), public.leave_group(uuid),
  public.remove_group_member(uuid, uuid), public.revoke_group_invite(uuid) from public, anon, authenticated;
grant execute on function public.list_group_members(uuid), public.leave_group(uuid),
  public.remove_group_member(uuid, uuid), public.revoke_group_invite(uuid) to authenticated;
