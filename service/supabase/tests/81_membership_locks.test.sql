-- A member leaves while another joins a session of the band on their own connection. The join
-- holds the session and then checks the band's key; leaving holds the band and then wants the
-- session: the two must not wait for each other in a circle. This file commits its rows (each
-- statement on its own) so the second connection sees them; its users and band are its own.
select plan(4);

select tests.create_user('lia@example.org') as lia \gset
select tests.create_user('max@example.org') as max \gset
select tests.create_user('noa@example.org') as noa \gset
select tests.act_as(:'lia');
insert into public.groups (name, owner_id) values ('Schlösser', :'lia') returning id as band \gset
select public.create_group_invite(:'band') as token \gset
select tests.act_as(:'max');
select public.join_group(:'token');
select tests.act_as(:'noa');
select public.join_group(:'token');
select tests.act_as(:'lia');
select id as song, original_path from public.register_song(:'band', 'Lied', '', 'wav', 10, repeat('e', 64), 'de') \gset
select tests.store_object('songs', :'original_path');
select public.complete_song_upload(:'song');
select tests.act_as_service();
select id as job from public.claim_job() \gset
select public.finish_song_job(:'job', 60000, :'band' || '/s/i.wav', null, :'band' || '/s/c.json',
  tests.chart(array['P1', 'P2', 'P3'], '[["a", 0, 1000, ["P1"]], ["b", 1000, 2000, ["P2"]], ["c", 2000, 3000, ["P3"]]]'));
select tests.act_as(:'lia');
select public.create_session(:'song', 1, 3, 'Lia') as session \gset
select tests.act_as(:'max');
select public.join_session(:'session', 'Max');

select tests.act_as_admin();
select format('dbname=%s host=%s port=%s user=postgres', current_database(),
              current_setting('unix_socket_directories'), current_setting('port')) as conninfo \gset
select dblink_connect('joining', :'conninfo'), dblink_connect('leaving', :'conninfo');
select * from dblink('leaving', format('select tests.act_as(%L)', :'max')) as t(r text);
select pid as leaving_pid from dblink('leaving', 'select pg_backend_pid()') as t(pid integer) \gset
select dblink_exec('joining', 'begin');
select * from dblink('joining', format('select 1 from public.sessions where id = %L for update', :'session')) as t(r integer);
select dblink_send_query('leaving', format('select public.leave_group(%L)', :'band'));
select ok(tests.waits_for_lock(:leaving_pid), 'leaving waits for the session the joining member holds');
select lives_ok(format('select * from dblink(%L, %L) as t(a text, b text)', 'joining',
                       format('select tests.act_as(%L), public.join_session(%L, %L)', :'noa', :'session', 'Noa')),
  'the join goes through while the band is held');
select dblink_exec('joining', 'commit');
select lives_ok($$ select * from dblink_get_result('leaving') as t(result text) $$, 'and leaving follows without a deadlock');
select dblink_disconnect('joining'), dblink_disconnect('leaving');
select results_eq(format($$ select display_name from public.session_players where session_id = %L order by display_name $$, :'session'),
  $$ values ('Lia'::text), ('Noa') $$, 'the leaver''s seat is free and the new player seated');

select * from finish();
