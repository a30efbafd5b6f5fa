-- A member is in at most 20 bands, founded or joined; the band list reads the caller's bands by
-- index whatever the number of other bands.
begin;
select plan(8);

select tests.create_user('dora@example.org') as dora \gset
select tests.create_user('emil@example.org') as emil \gset

select tests.act_as(:'emil');
insert into public.groups (name, owner_id) values ('Emils Band', :'emil') returning id as emils \gset
select public.create_group_invite(:'emils') as invite \gset

select tests.act_as(:'dora');
insert into public.groups (name, owner_id) select 'Band ' || i, :'dora' from generate_series(1, 20) i;
select is((select count(*) from public.group_members where user_id = :'dora'), 20::bigint,
  'twenty bands can be founded');
select throws_ok(
  $$ insert into public.groups (name, owner_id) values ('Die einundzwanzigste', auth.uid()) $$,
  'P0001', 'Du bist schon in 20 Bands. Verlasse eine, bevor du eine neue gründest.',
  'a twenty-first band is refused');
select throws_ok(format($$ select public.join_group(%L) $$, :'invite'),
  'P0001', 'Du bist schon in 20 Bands. Verlasse eine, bevor du einer weiteren beitrittst.',
  'joining a twenty-first band is refused');

select id as first from public.groups where name = 'Band 1' \gset
select public.create_group_invite(:'first') as own_invite \gset
select is(public.join_group(:'own_invite'), :'first'::uuid, 'joining a band one is in already stays harmless');

select public.leave_group(:'first');
select is(public.join_group(:'invite'), :'emils'::uuid, 'leaving a band frees a place');
select is((select count(*) from public.group_members where user_id = :'dora'), 20::bigint,
  'still twenty bands');

-- Many bands of others: the list of one's own stays an index read.
select tests.act_as_admin();
set local session_replication_role = replica;
insert into public.groups (name, owner_id) select 'Fremd ' || i, :'emil' from generate_series(1, 5000) i;
set local session_replication_role = origin;
analyze public.groups;
analyze public.group_members;

select tests.act_as(:'dora');
set local enable_seqscan = off;
create temporary table band_plan (line text);
do $$
declare v_line text;
begin
  for v_line in execute 'explain select id, name from public.groups' loop
    insert into band_plan values (v_line);
  end loop;
  for v_line in execute 'explain select user_id from public.group_members' loop
    insert into band_plan values (v_line);
  end loop;
end
$$;
select is((select count(*) from band_plan where line ~ 'Seq Scan on group'), 0::bigint,
  'neither the band list nor the member list scans every row');
select is((select count(*) from public.groups), 20::bigint, 'dora still reads only her twenty bands');

select * from finish();
rollback;
