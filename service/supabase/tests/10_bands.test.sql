-- A band is founded, its invite created, replaced and expired, and a second user joins.
begin;
select plan(18);

select tests.create_user('ada@example.org') as ada \gset
select tests.create_user('ben@example.org') as ben \gset
select tests.create_user('cem@example.org') as cem \gset

select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('  Die Küchen-Chöre ', :'ada') returning id as band \gset

select results_eq(
  $$ select name, owner_id from public.groups $$::text,
  format($$ values ('Die Küchen-Chöre'::text, %L::uuid) $$, :'ada'),
  'the founder sees the new band with its trimmed name');
select results_eq(
  $$ select user_id from public.group_members $$::text,
  format($$ values (%L::uuid) $$, :'ada'),
  'founding makes the owner the first member');
select throws_ok(
  format($$ insert into public.groups (name, owner_id) values ('Fremd', %L) $$, :'ben'),
  '42501', null, 'a band cannot be founded in someone else''s name');
select throws_ok(
  $$ insert into public.groups (name, owner_id) values ('   ', auth.uid()) $$,
  'P0001', 'Bitte einen Bandnamen mit 1 bis 100 Zeichen angeben.', 'an empty band name is refused');
select throws_ok(
  format($$ update public.groups set name = 'Neu' where id = %L $$, :'band'),
  '42501', null, 'band rows change only through procedures');

-- Invites: only the owner creates them; a new one replaces the previous one.
select tests.act_as(:'ben');
select throws_ok(format($$ select public.create_group_invite(%L) $$, :'band'),
  'P0001', 'Nur wer die Band gegründet hat, kann Einladungen erstellen.',
  'someone outside the band cannot create an invite');
select is((select count(*) from public.groups), 0::bigint, 'an outsider sees no band');

select tests.act_as(:'ada');
select public.create_group_invite(:'band') as first_token \gset
select public.create_group_invite(:'band') as second_token \gset
select isnt(:'first_token'::uuid, :'second_token'::uuid, 'each invite has a new token');
select ok((select expires_at between now() + interval '7 days' - interval '1 minute'
                              and now() + interval '7 days'
           from public.group_invites where group_id = :'band'), 'an invite is valid for 7 days');
select is((select token from public.group_invites where group_id = :'band'), :'second_token'::uuid,
  'the owner reads the current invite');

select tests.act_as(:'ben');
select throws_ok(format($$ select public.join_group(%L) $$, :'first_token'),
  'P0001', 'Diese Einladung ist ungültig oder abgelaufen.', 'the replaced invite no longer works');
select throws_ok(format($$ select public.join_group(%L) $$, gen_random_uuid()),
  'P0001', 'Diese Einladung ist ungültig oder abgelaufen.', 'an unknown token is refused');
select is(public.join_group(:'second_token'), :'band'::uuid, 'joining answers the band id');
select is(public.join_group(:'second_token'), :'band'::uuid, 'joining twice is harmless');
select results_eq($$ select name from public.groups $$, $$ values ('Die Küchen-Chöre'::text) $$,
  'the new member sees the band');
select is((select count(*) from public.group_members), 2::bigint, 'the new member sees both members');

-- An invite that has run out.
select tests.act_as_admin();
update public.group_invites set expires_at = now() - interval '1 second' where group_id = :'band';
select tests.act_as(:'cem');
select throws_ok(format($$ select public.join_group(%L) $$, :'second_token'),
  'P0001', 'Diese Einladung ist ungültig oder abgelaufen.', 'an expired invite is refused');

select tests.act_as_anon();
select throws_ok(format($$ select public.join_group(%L) $$, :'second_token'),
  '42501', null, 'an anonymous caller cannot join');

select * from finish();
rollback;
