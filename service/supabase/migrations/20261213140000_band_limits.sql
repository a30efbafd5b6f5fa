-- Bands per member, and band reads whose cost does not grow with the number of bands.
--
-- A member is in at most 20 bands (founded or joined); a 21st is refused with a German
-- sentence. The band list read the membership of every band through a function call per row,
-- so every stored band, also of other users, made everybody's list slower. The policies of
-- groups and group_members now compare with the caller's own band ids, read once per
-- statement, which the indexes answer.

create index groups_owner on public.groups (owner_id);

-- The bands the caller is a member of. Security definer so the policies below do not recurse
-- through the policies of group_members.
create function private.my_group_ids() returns uuid[]
language sql stable security definer set search_path = ''
as $$
  select coalesce(array_agg(m.group_id), '{}') from public.group_members m where m.user_id = auth.uid()
$$;
revoke all on function private.my_group_ids() from public;
grant execute on function private.my_group_ids() to authenticated, service_role;

-- The owner may read the band before the membership row exists (insert ... returning).
drop policy "members read their bands" on public.groups;
create policy "members read their bands" on public.groups
  for select to authenticated
  using (owner_id = (select auth.uid()) or id = any ((select private.my_group_ids())::uuid[]));

drop policy "members read their band's members" on public.group_members;
create policy "members read their band's members" on public.group_members
  for select to authenticated
  using (group_id = any ((select private.my_group_ids())::uuid[]));

-- At most 20 bands per member, checked for every new membership (founding and joining). One
-- member's new memberships take turns (an advisory lock per user), so parallel requests
-- cannot pass the count together. A membership that already exists (joining again) is left
-- to the insert's own conflict handling.
create function private.group_members_limit() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_count integer;
begin
  perform pg_advisory_xact_lock(hashtextextended('lyrafold.memberships:' || new.user_id::text, 0));
  if exists (select 1 from public.group_members m where m.group_id = new.group_id and m.user_id = new.user_id) then
    return new;
  end if;
  select count(*) into v_count from public.group_members m where m.user_id = new.user_id;
  if v_count >= 20 then
    if exists (select 1 from public.groups g where g.id = new.group_id and g.owner_id = new.user_id) then
      raise exception 'Du bist schon in 20 Bands. Verlasse eine, bevor du eine neue gründest.';
    end if;
    raise exception 'Du bist schon in 20 Bands. Verlasse eine, bevor du einer weiteren beitrittst.';
  end if;
  return new;
end
$$;
revoke all on function private.group_members_limit() from public;

create trigger group_members_limit before insert on public.group_members
  for each row execute function private.group_members_limit();
