-- Privacy inside a band: takes and their audio are the singer's until the other players need to
-- count them; a partial mix takes submitted voices only. Then leaving a band, removing members
-- and revoking the invite, with what happens to the sessions of whoever goes.
begin;
select plan(31);

select tests.create_user('ada@example.org') as ada \gset
select tests.create_user('ben@example.org') as ben \gset
select tests.create_user('cid@example.org') as cid \gset
select tests.create_user('dan@example.org') as dan \gset
select tests.create_user('fay@example.org') as fay \gset
select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('Privat', :'ada') returning id as band \gset
select public.create_group_invite(:'band') as token \gset
select tests.act_as(:'ben');
select public.join_group(:'token');
select tests.act_as(:'cid');
select public.join_group(:'token');
select tests.act_as(:'dan');
select public.join_group(:'token');

select tests.act_as(:'ada');
select id as song, original_path from public.register_song(:'band', 'Lied', '', 'wav', 10, repeat('a', 64), 'de') \gset
select tests.store_object('songs', :'original_path');
select public.complete_song_upload(:'song');
select tests.act_as_service();
select id as job from public.claim_job() \gset
select public.finish_song_job(:'job', 60000, :'band' || '/s/i.wav', null, :'band' || '/s/c.json',
  tests.chart(array['P1', 'P2'], '[["a", 0, 1000, ["P1"]], ["b", 1000, 2000, ["P2"]]]'));

-- A recording session: Ada sings P1, Ben P2; Cid is in the band but not in the session.
select tests.act_as(:'ada');
select public.create_session(:'song', 1, 2, 'Ada') as session \gset
select tests.act_as(:'ben');
select public.join_session(:'session', 'Ben');
select public.set_session_ready(:'session', true, 1);
select tests.act_as(:'ada');
select public.set_session_ready(:'session', true, 1);
select public.start_session(:'session');
select gen_random_uuid() as ada_take \gset
select storage_path as ada_path from public.register_take(:'ada_take', :'session', 'a', 10, 0, 0, 98) \gset
select tests.store_object('takes', :'ada_path');
select public.complete_take_upload(:'ada_take'), public.select_take(:'ada_take');
select tests.act_as(:'ben');
select gen_random_uuid() as ben_take, gen_random_uuid() as ben_draft \gset
select storage_path as ben_path from public.register_take(:'ben_take', :'session', 'b', 10, 0, 0, 98) \gset
select storage_path as draft_path from public.register_take(:'ben_draft', :'session', 'b', 10, 0, 0, 98) \gset
select tests.store_object('takes', :'ben_path'), tests.store_object('takes', :'draft_path');
select public.complete_take_upload(:'ben_take'), public.complete_take_upload(:'ben_draft');

-- Ben's takes as each member sees them: rows and objects.
create temporary table seen (who text, member uuid, rows_seen bigint, objects_seen bigint);
grant all on seen to authenticated;
create function pg_temp.look(p_who text, p_member uuid, p_singer uuid) returns void
language plpgsql as $$
begin
  perform tests.act_as(p_member);
  insert into seen values (p_who, p_member,
    (select count(*) from public.takes where user_id = p_singer),
    (select count(*) from storage.objects where bucket_id = 'takes' and name like '%/' || p_singer || '/%'));
end
$$;
select pg_temp.look(w, m, :'ben') from (values ('ben', :'ben'::uuid), ('ada', :'ada'::uuid), ('cid', :'cid'::uuid)) v(w, m);
select tests.act_as(:'ben');
select public.select_take(:'ben_take');
select pg_temp.look(w || ' after choosing', m, :'ben') from (values ('ada', :'ada'::uuid), ('cid', :'cid'::uuid)) v(w, m);
select tests.act_as(:'ada');
select throws_ok(format($$ select public.start_mix(%L, false, 0.4, 'clean', false, true) $$, :'session'),
  'P0001', 'Noch hat niemand eine Stimme abgegeben. Gemischt werden nur abgegebene Stimmen.',
  'a partial mix without any submitted voice is refused, though takes are chosen');
select tests.act_as(:'ben');
select public.finish_recording(:'session', 0);
select pg_temp.look(w || ' after submitting', m, :'ben') from (values ('ada', :'ada'::uuid), ('cid', :'cid'::uuid)) v(w, m);
select tests.act_as_admin();
select set_eq($$ select who, rows_seen, objects_seen from seen $$,
  $$ values ('ben', 2::bigint, 2::bigint), ('ada', 0, 0), ('ada after choosing', 1, 0), ('ada after submitting', 1, 0),
            ('cid', 0, 0), ('cid after choosing', 0, 0), ('cid after submitting', 0, 0) $$,
  'the singer sees all of their takes and objects, the other player only the chosen take''s row, the band no take at all');
select tests.act_as(:'ada');
select is((select storage_path from public.takes where id = :'ada_take'), :'ada_path', 'a singer reads their own audio path');
select isnt_empty(format($$ select 1 from storage.objects where bucket_id = 'takes' and name = %L $$, :'ada_path'),
  'and their own object');

-- Ada chose a take but never submitted: the partial mix is Ben's voice alone.
select public.start_mix(:'session', false, 0.4, 'clean', false, true) as mix_job \gset
select results_eq(format($$ select t ->> 'id' from public.jobs j, jsonb_array_elements(j.settings -> 'takes') t where j.id = %L $$, :'mix_job'),
  format($$ values (%L) $$, :'ben_take'), 'a partial mix freezes the submitted voices only');

-- Invites -------------------------------------------------------------------------------------
select tests.act_as(:'ben');
select throws_ok(format($$ select public.revoke_group_invite(%L) $$, :'band'),
  'P0001', 'Nur wer die Band gegründet hat, kann Einladungen widerrufen.', 'only the owner revokes the invite');
select tests.act_as(:'ada');
select lives_ok(format($$ select public.revoke_group_invite(%L) $$, :'band'), 'the owner revokes the invite');
select lives_ok(format($$ select public.revoke_group_invite(%L) $$, :'band'), 'revoking without an invite changes nothing');
select tests.act_as(:'fay');
select throws_ok(format($$ select public.join_group(%L) $$, :'token'),
  'P0001', 'Diese Einladung ist ungültig oder abgelaufen.', 'the revoked token stops working at once');

-- Members -------------------------------------------------------------------------------------
select tests.act_as(:'cid');
select bag_eq(format($$ select display_name, is_owner from public.list_group_members(%L) $$, :'band'),
  $$ values ('Ada'::text, true), ('Ben', false), (null, false), (null, false) $$,
  'members are listed with the name they last sang under');
select tests.act_as(:'fay');
select is_empty(format($$ select * from public.list_group_members(%L) $$, :'band'), 'nobody outside the band lists its members');

-- Sessions Ben takes part in when he goes: a lobby he hosts with Cid, one he hosts alone, and a
-- lobby of Cid's where he has a seat.
select tests.act_as(:'ben');
select public.create_session(:'song', 1, 2, 'Ben') as ben_lobby \gset
select public.create_session(:'song', 1, 2, 'Ben') as ben_alone \gset
select tests.act_as(:'cid');
select public.join_session(:'ben_lobby', 'Cid');
select public.create_session(:'song', 1, 2, 'Cid') as cid_lobby \gset
select tests.act_as(:'ben');
select public.join_session(:'cid_lobby', 'Ben');
select tests.act_as(:'cid');
select public.set_session_ready(:'cid_lobby', true, (select assignment_version from public.sessions where id = :'cid_lobby'));

select throws_ok(format($$ select public.remove_group_member(%L, %L) $$, :'band', :'ben'),
  'P0001', 'Nur wer die Band gegründet hat, kann Mitglieder entfernen.', 'a member cannot remove another');
select tests.act_as(:'ada');
select throws_ok(format($$ select public.remove_group_member(%L, %L) $$, :'band', :'ada'),
  'P0001', 'Du kannst dich nicht selbst entfernen. Um zu gehen, verlasse die Band.', 'the owner cannot remove themselves');
select throws_ok(format($$ select public.remove_group_member(%L, %L) $$, :'band', :'fay'),
  'P0001', 'Diese Person ist kein Mitglied der Band.', 'only members are removed');
select throws_ok(format($$ select public.leave_group(%L) $$, :'band'),
  'P0001', 'Wer die Band gegründet hat, verlässt sie als Letztes. Entferne zuerst die anderen Mitglieder, dann kannst du gehen.',
  'the owner cannot leave while others remain');

select tests.act_as(:'ben');
select lives_ok(format($$ select public.leave_group(%L) $$, :'band'), 'a member leaves');
select tests.act_as_admin();
select set_eq(format($$ select id, status, host_id from public.sessions where id in (%L, %L, %L, %L) $$,
                         :'session', :'ben_lobby', :'ben_alone', :'cid_lobby'),
  format($$ values (%L::uuid, 'mixing'::text, %L::uuid), (%L, 'lobby', %L), (%L, 'cancelled', %L), (%L, 'lobby', %L) $$,
         :'session', :'ada', :'ben_lobby', :'cid', :'ben_alone', :'ben', :'cid_lobby', :'cid'),
  'a hosted lobby passes to the next player, one without another player is cancelled');
select set_eq(format($$ select session_id, user_id, ready from public.session_players
                        where session_id in (%L, %L, %L) $$, :'session', :'ben_lobby', :'cid_lobby'),
  format($$ values (%L::uuid, %L::uuid, true), (%L, %L, true), (%L, %L, false), (%L, %L, false) $$, :'session', :'ada', :'session', :'ben', :'ben_lobby', :'cid', :'cid_lobby', :'cid'),
  'the lobby seats are freed and readiness reset; a seat past the lobby stays');
select is((select count(*) from public.takes where user_id = :'ben'), 2::bigint, 'the takes of whoever left stay stored');
select tests.act_as(:'ben');
select is_empty(format($$ select 1 from public.groups where id = %L $$, :'band'), 'who left no longer sees the band');
select is_empty($$ select 1 from public.takes $$, 'nor their own takes');
select is_empty($$ select 1 from storage.objects where bucket_id = 'takes' $$, 'nor the audio of them');
select throws_ok(format($$ select public.leave_group(%L) $$, :'band'),
  'P0001', 'Diese Band wurde nicht gefunden.', 'leaving twice finds no band');
select tests.act_as(:'ada');
select is((select count(*) from public.takes where user_id = :'ben'), 1::bigint,
  'the other player still counts the chosen take of whoever left');

select lives_ok(format($$ select public.remove_group_member(%L, %L) $$, :'band', :'cid'), 'the owner removes a member');
select tests.act_as(:'cid');
select is_empty(format($$ select 1 from public.sessions where group_id = %L $$, :'band'), 'a removed member sees no session');
select throws_ok(format($$ select public.join_session(%L, 'Cid') $$, :'cid_lobby'),
  'P0001', 'Diese Session wurde nicht gefunden.', 'nor reaches one by its id');
select tests.act_as_admin();
select results_eq(format($$ select status from public.sessions where id in (%L, %L) $$, :'ben_lobby', :'cid_lobby'),
  $$ values ('cancelled'::text), ('cancelled') $$, 'lobbies whose host went without another player are cancelled');

-- The owner goes last, and the band with them.
select tests.act_as(:'ada');
select public.remove_group_member(:'band', :'dan');
select lives_ok(format($$ select public.leave_group(%L) $$, :'band'), 'the owner leaves as the last member');
select tests.act_as_admin();
select is_empty(format($$ select 1 from public.groups where id = %L $$, :'band'), 'and the band is gone');
select is_empty(format($$ select 1 from public.sessions where group_id = %L $$, :'band'), 'with its sessions');

select * from finish();
rollback;
