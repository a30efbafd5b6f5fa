-- Sessions, part 4 of 4: the shared reveal. Players prepare, the host schedules the common
-- start; the service clock that every app aligns to.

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
