-- Procedures the pages call for bands, invites, songs and charts. Each checks its caller and
-- refuses with a short German sentence that the page shows as it stands.

create function private.caller() returns uuid
language plpgsql stable set search_path = ''
as $$
declare
  v_user uuid := auth.uid();
begin
  if v_user is null then
    raise exception 'Bitte zuerst anmelden.';
  end if;
  return v_user;
end
$$;

-- The song, locked, if the caller belongs to its band.
create function private.member_song(p_song uuid, p_user uuid) returns public.songs
language plpgsql set search_path = ''
as $$
declare
  v_song public.songs;
begin
  select s.* into v_song from public.songs s
  where s.id = p_song
    and exists (select 1 from public.group_members m
                where m.group_id = s.group_id and m.user_id = p_user)
  for update of s;
  if not found then
    raise exception 'Dieser Song wurde nicht gefunden.';
  end if;
  return v_song;
end
$$;

create function private.queue_song_job(p_song public.songs) returns void
language sql set search_path = ''
as $$
  insert into public.jobs (group_id, song_id, kind, settings)
  values (p_song.group_id, p_song.id, 'song', jsonb_build_object('language', p_song.language));
$$;

revoke all on function private.caller(), private.member_song(uuid, uuid),
  private.queue_song_job(public.songs) from public;

-- Invites ------------------------------------------------------------------------------------

create function public.create_group_invite(p_group uuid) returns uuid
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_token uuid := gen_random_uuid();
begin
  if not exists (select 1 from public.groups g where g.id = p_group and g.owner_id = v_user) then
    raise exception 'Nur wer die Band gegründet hat, kann Einladungen erstellen.';
  end if;
  insert into public.group_invites (group_id, token, created_by, created_at, expires_at)
  values (p_group, v_token, v_user, now(), now() + interval '7 days')
  on conflict (group_id) do update
    set token = excluded.token, created_by = excluded.created_by,
        created_at = excluded.created_at, expires_at = excluded.expires_at;
  return v_token;
end
$$;

create function public.join_group(p_token uuid) returns uuid
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_group uuid;
begin
  select i.group_id into v_group from public.group_invites i
  where i.token = p_token and i.expires_at > now();
  if v_group is null then
    raise exception 'Diese Einladung ist ungültig oder abgelaufen.';
  end if;
  insert into public.group_members (group_id, user_id) values (v_group, v_user)
  on conflict do nothing;
  return v_group;
end
$$;

-- Songs --------------------------------------------------------------------------------------

-- The same band and digest give the same song, so an interrupted upload resumes at the same
-- object. An unfinished upload registered again by another member passes to that member.
create function public.register_song(
  p_group uuid, p_title text, p_artist text, p_extension text, p_size bigint, p_digest text,
  p_language text, out id uuid, out original_path text)
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_extension text := lower(coalesce(p_extension, ''));
  v_title text := btrim(coalesce(p_title, ''));
  v_artist text := btrim(coalesce(p_artist, ''));
  v_language text := lower(btrim(coalesce(p_language, '')));
  v_song public.songs;
  v_id uuid := gen_random_uuid();
begin
  if not exists (select 1 from public.group_members m
                 where m.group_id = p_group and m.user_id = v_user) then
    raise exception 'Diese Band wurde nicht gefunden.';
  end if;
  if v_extension not in ('mp3', 'wav', 'flac', 'm4a')
     or p_size is null or p_size not between 1 and 262144000 then
    raise exception 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.';
  end if;
  if p_digest is null or p_digest !~ '^[0-9a-f]{64}$' then
    raise exception 'Die Prüfsumme der Datei ist ungültig.';
  end if;
  if char_length(v_title) not between 1 and 200 then
    raise exception 'Bitte einen Songtitel mit höchstens 200 Zeichen angeben.';
  end if;
  if char_length(v_artist) > 200 then
    raise exception 'Der Interpret darf höchstens 200 Zeichen lang sein.';
  end if;
  if v_language not in ('de', 'en', 'fr', 'es', 'it', 'pt', 'nl') then
    raise exception 'Diese Sprache wird nicht unterstützt.';
  end if;

  insert into public.songs (id, group_id, title, artist, uploaded_by, original_path, digest,
                            extension, size_bytes, language)
  values (v_id, p_group, v_title, v_artist, v_user,
          p_group || '/' || v_id || '/original.' || v_extension,
          p_digest, v_extension, p_size, v_language)
  on conflict (group_id, digest) do nothing;

  select s.* into v_song from public.songs s
  where s.group_id = p_group and s.digest = p_digest
  for update;
  if not v_song.upload_complete and v_song.uploaded_by is distinct from v_user then
    update public.songs s set uploaded_by = v_user where s.id = v_song.id;
  end if;
  id := v_song.id;
  original_path := v_song.original_path;
end
$$;

-- Marks the upload finished once its object is stored and queues the song's processing.
-- Calling it again for a finished upload succeeds without queueing twice.
create function public.complete_song_upload(p_song uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_song public.songs := private.member_song(p_song, private.caller());
begin
  if v_song.upload_complete then
    return;
  end if;
  if not exists (select 1 from storage.objects o
                 where o.bucket_id = 'songs' and o.name = v_song.original_path) then
    raise exception 'Die Datei ist noch nicht vollständig hochgeladen.';
  end if;
  update public.songs s set upload_complete = true, status = 'uploaded', error_message = null
  where s.id = v_song.id;
  perform private.queue_song_job(v_song);
end
$$;

-- Forgets an unfinished upload (its object is removed by the page beforehand).
create function public.cancel_song_upload(p_song uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_song public.songs := private.member_song(p_song, v_user);
begin
  if v_song.upload_complete then
    raise exception 'Dieser Upload ist schon abgeschlossen.';
  end if;
  if v_song.uploaded_by is distinct from v_user then
    raise exception 'Nur wer den Song hochlädt, kann den Upload verwerfen.';
  end if;
  delete from public.songs s where s.id = v_song.id;
end
$$;

create function public.retry_song(p_song uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_song public.songs := private.member_song(p_song, v_user);
begin
  if v_song.status <> 'failed' then
    raise exception 'Nur ein fehlgeschlagener Song kann erneut verarbeitet werden.';
  end if;
  if v_song.uploaded_by is distinct from v_user then
    raise exception 'Nur wer den Song hochgeladen hat, kann ihn erneut verarbeiten lassen.';
  end if;
  delete from public.jobs j where j.song_id = v_song.id and j.kind = 'song';
  update public.songs s set status = 'uploaded', error_message = null where s.id = v_song.id;
  perform private.queue_song_job(v_song);
end
$$;

-- Charts -------------------------------------------------------------------------------------

-- Stores an edited chart as the song's next version, if it was based on the current one.
create function public.save_chart(p_song uuid, p_version integer, p_chart jsonb) returns integer
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_song public.songs := private.member_song(p_song, v_user);
  v_version integer;
begin
  if v_song.status <> 'ready' or v_song.chart_version is null then
    raise exception 'Das Chart ist noch nicht bereit.';
  end if;
  if p_version is distinct from v_song.chart_version then
    raise exception 'Das Chart wurde inzwischen von jemand anderem gespeichert. Bitte neu laden.';
  end if;
  perform private.check_chart(p_chart);

  v_version := v_song.chart_version + 1;
  insert into public.chart_versions (song_id, version, chart, created_by)
  values (v_song.id, v_version, p_chart, v_user);
  insert into public.chart_edits (song_id, chart, version)
  values (v_song.id, p_chart, v_version)
  on conflict (song_id) do update set chart = excluded.chart, version = excluded.version;
  update public.songs s set chart_version = v_version where s.id = v_song.id;
  return v_version;
end
$$;
