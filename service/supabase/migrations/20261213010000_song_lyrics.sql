-- A song's optional lyrics: the page stores them as <group>/<song>/lyrics.txt in bucket songs,
-- beside the original, before the audio; the processing service reads them for the starter
-- chart. The uploader writes (and may remove) them under the same rule as the original: while
-- the song's upload is unfinished. Object reads stay those of every band object.
create or replace function private.may_write_song_object(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.songs s
    join public.group_members m on m.group_id = s.group_id and m.user_id = auth.uid()
    where p_name in (s.original_path, regexp_replace(s.original_path, '[^/]*$', 'lyrics.txt'))
      and s.uploaded_by = auth.uid() and not s.upload_complete
  )
$$;
