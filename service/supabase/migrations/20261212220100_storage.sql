-- Private buckets. Every object name begins with the band's id as its first folder:
--   songs   <group>/<song>/original.<ext>          uploaded by the member who registered it
--   takes   <group>/<session>/<user>/<take>.wav     uploaded by the take's singer
--   stems   <group>/<song>/...                      written by the processing service
--   charts  <group>/<song>/...                      written by the processing service
--   mixes   <group>/<session>/...                   written by the processing service
insert into storage.buckets (id, name, public)
values ('songs', 'songs', false), ('takes', 'takes', false), ('stems', 'stems', false),
       ('charts', 'charts', false), ('mixes', 'mixes', false)
on conflict (id) do nothing;

-- A member may write exactly the object of a song upload they registered and have not finished.
create function private.may_write_song_object(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.songs s
    join public.group_members m on m.group_id = s.group_id and m.user_id = auth.uid()
    where s.original_path = p_name and s.uploaded_by = auth.uid() and not s.upload_complete
  )
$$;

-- A singer may write exactly the object of a take they registered, while the session records.
create function private.may_write_take_object(p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.takes t
    join public.sessions s on s.id = t.session_id and s.status = 'recording'
    join public.group_members m on m.group_id = t.group_id and m.user_id = auth.uid()
    where t.storage_path = p_name and t.user_id = auth.uid() and not t.upload_complete
  )
$$;

-- Removing: an unfinished song upload by its uploader, or a take of one's own not chosen for
-- the mix.
create function private.may_remove_object(p_bucket text, p_name text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select case p_bucket
    when 'songs' then private.may_write_song_object(p_name)
    when 'takes' then exists (
      select 1 from public.takes t
      join public.group_members m on m.group_id = t.group_id and m.user_id = auth.uid()
      where t.storage_path = p_name and t.user_id = auth.uid() and not t.selected
    )
    else false
  end
$$;

revoke all on function private.may_write_song_object(text), private.may_write_take_object(text),
  private.may_remove_object(text, text) from public;
grant execute on function private.may_write_song_object(text), private.may_write_take_object(text),
  private.may_remove_object(text, text) to authenticated;

create policy "lyrafold members read band objects" on storage.objects
  for select to authenticated
  using (
    bucket_id in ('songs', 'takes', 'stems', 'charts', 'mixes')
    and private.is_member_text((storage.foldername(name))[1])
  );

create policy "lyrafold members upload registered files" on storage.objects
  for insert to authenticated
  with check (
    (bucket_id = 'songs' and private.may_write_song_object(name))
    or (bucket_id = 'takes' and private.may_write_take_object(name))
  );

create policy "lyrafold members resume registered files" on storage.objects
  for update to authenticated
  using (
    (bucket_id = 'songs' and private.may_write_song_object(name))
    or (bucket_id = 'takes' and private.may_write_take_object(name))
  )
  with check (
    (bucket_id = 'songs' and private.may_write_song_object(name))
    or (bucket_id = 'takes' and private.may_write_take_object(name))
  );

create policy "lyrafold members remove unfinished files" on storage.objects
  for delete to authenticated
  using (bucket_id in ('songs', 'takes') and private.may_remove_object(bucket_id, name));
