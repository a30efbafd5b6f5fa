-- Song uploads keep their uploader, and a cancelled upload takes its files with it.

-- The same band and digest give the same song, so an interrupted upload resumes at the same
-- object. An unfinished upload stays its uploader's: another member registering the same file
-- is refused while the uploader is still in the band, and takes it over only once they left.
create or replace function public.register_song(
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
    if exists (select 1 from public.group_members m
               where m.group_id = p_group and m.user_id = v_song.uploaded_by) then
      raise exception 'Diesen Song lädt gerade ein anderes Bandmitglied hoch.';
    end if;
    update public.songs s set uploaded_by = v_user where s.id = v_song.id;
  end if;
  id := v_song.id;
  original_path := v_song.original_path;
end
$$;

-- Forgets an unfinished upload together with its stored files (the song's file and lyrics):
-- once the song is gone nobody may remove them any more. The local service removes the files
-- of rows removed here; a hosted project's storage refuses such removals unless asked to allow
-- them, and keeps the bytes, so the page removes the files through the storage interface first.
create or replace function public.cancel_song_upload(p_song uuid) returns void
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
  perform set_config('storage.allow_delete_query', 'true', true);
  delete from storage.objects o
  where o.bucket_id = 'songs'
    and o.name in (v_song.original_path, regexp_replace(v_song.original_path, '[^/]*$', 'lyrics.txt'));
  delete from public.songs s where s.id = v_song.id;
end
$$;

-- A failed song is processed again only once its upload is complete (a file refused for its
-- digest is uploaded again instead).
create or replace function public.retry_song(p_song uuid) returns void
language plpgsql security definer set search_path = ''
as $$
declare
  v_user uuid := private.caller();
  v_song public.songs := private.member_song(p_song, v_user);
begin
  if v_song.status <> 'failed' then
    raise exception 'Nur ein fehlgeschlagener Song kann erneut verarbeitet werden.';
  end if;
  if not v_song.upload_complete then
    raise exception 'Die Datei ist noch nicht vollständig hochgeladen.';
  end if;
  if v_song.uploaded_by is distinct from v_user then
    raise exception 'Nur wer den Song hochgeladen hat, kann ihn erneut verarbeiten lassen.';
  end if;
  delete from public.jobs j where j.song_id = v_song.id and j.kind = 'song';
  update public.songs s set status = 'uploaded', error_message = null where s.id = v_song.id;
  perform private.queue_song_job(v_song);
end
$$;
