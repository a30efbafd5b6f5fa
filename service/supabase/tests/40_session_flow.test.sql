-- A whole session with two singers, from the lobby to the reveal. This file commits its rows
-- (each statement on its own) so that two competing workers on their own connections can race
-- for the mix job; its users and band are its own.
select plan(75);

select tests.create_user('ada@example.org') as ada \gset
select tests.create_user('ben@example.org') as ben \gset
select tests.create_user('cem@example.org') as cem \gset
select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('Flow', :'ada') returning id as band \gset
select public.create_group_invite(:'band') as token \gset
select tests.act_as(:'ben');
select public.join_group(:'token');
select tests.act_as(:'cem');
select public.join_group(:'token');

-- A ready song: line a for P1, b for P2, c for both.
select tests.act_as(:'ada');
select id as song, original_path from public.register_song(:'band', 'Duett', 'Zwei', 'wav', 10, repeat('f', 64), 'de') \gset
select tests.store_object('songs', :'original_path');
select public.complete_song_upload(:'song');
select tests.act_as_service();
select id as song_job from public.claim_job() \gset
select public.finish_song_job(:'song_job', 60000, :'band' || '/s/instrumental.wav', :'band' || '/s/vocals.wav',
  :'band' || '/s/chart.json',
  tests.chart(array['P1', 'P2'], '[["a", 0, 1000, ["P1"]], ["b", 1000, 2000, ["P2"]], ["c", 2000, 3000, ["P1", "P2"]]]'));

-- Lobby ---------------------------------------------------------------------------------------
select tests.act_as(:'ada');
select public.create_session(:'song', 1, 2, ' Ada ') as session \gset
select results_eq(format($$ select status, host_id, title, artist, player_count, assignment_version
                           from public.sessions where id = %L $$, :'session'),
  format($$ values ('lobby'::text, %L::uuid, 'Duett'::text, 'Zwei'::text, 2, 0) $$, :'ada'),
  'a new session waits in the lobby');
select results_eq(format($$ select user_id, part, display_name from public.session_players where session_id = %L $$, :'session'),
  format($$ values (%L::uuid, 'P1'::text, 'Ada'::text) $$, :'ada'), 'the host takes the first seat');

select tests.act_as(:'ben');
select public.join_session(:'session', 'Ben');
select results_eq(format($$ select part, assignment_version from public.session_players p
                           join public.sessions s on s.id = p.session_id
                           where p.session_id = %L and p.user_id = %L $$, :'session', :'ben'),
  $$ values ('P2'::text, 1) $$, 'a joining player gets the free seat and the cast changes');
select tests.act_as(:'cem');
select throws_ok(format($$ select public.join_session(%L, 'Cem') $$, :'session'),
  'P0001', 'Alle Plätze sind schon vergeben.', 'nobody joins a full session');

select tests.act_as(:'ben');
select throws_ok(format($$ select public.set_session_ready(%L, true, 0) $$, :'session'),
  'P0001', 'Die Besetzung hat sich geändert. Bitte prüfe deinen Part und bestätige erneut.',
  'readiness for an older assignment is refused');
select lives_ok(format($$ select public.set_session_ready(%L, true, 1) $$, :'session'),
  'readiness for the current assignment is taken');
select public.set_session_ready(:'session', false, 0);
select is((select ready from public.session_players where session_id = :'session' and user_id = :'ben'), false,
  'withdrawing readiness needs no current assignment');
select throws_ok(format($$ select public.start_session(%L) $$, :'session'),
  'P0001', 'Das darf nur der Host der Session.', 'only the host starts');
select throws_ok(format($$ select public.assign_session_part(%L, %L, 'P1') $$, :'session', :'ben'),
  'P0001', 'Das darf nur der Host der Session.', 'only the host assigns parts');
select throws_ok(format($$ select public.leave_session(%L) $$, gen_random_uuid()),
  'P0001', 'Diese Session wurde nicht gefunden.', 'an unknown session is refused');

select tests.act_as(:'ada');
select throws_ok(format($$ select public.start_session(%L) $$, :'session'),
  'P0001', 'Noch sind nicht alle bereit.', 'the session does not start before all are ready');
select public.assign_session_part(:'session', :'ben', 'P1');
select results_eq(format($$ select user_id, part, ready from public.session_players where session_id = %L order by part $$, :'session'),
  format($$ values (%L::uuid, 'P1'::text, false), (%L::uuid, 'P2'::text, false) $$, :'ben', :'ada'),
  'assigning a taken part swaps the two players and resets readiness');
select throws_ok(format($$ select public.assign_session_part(%L, %L, 'P3') $$, :'session', :'ben'),
  'P0001', 'Diesen Part gibt es in dieser Session nicht.', 'a part beyond the voice count is refused');
select public.shuffle_session_parts(:'session');
select results_eq(format($$ select array_agg(part order by part), bool_or(ready) from public.session_players where session_id = %L $$, :'session'),
  $$ values (array['P1', 'P2'], false) $$, 'shuffling deals out every part once and resets readiness');
select is((select assignment_version from public.sessions where id = :'session'), 3, 'each change of the cast counts');
select public.assign_session_part(:'session', :'ada', 'P1');
select public.set_session_ready(:'session', true, 4);
select tests.act_as(:'ben');
select public.set_session_ready(:'session', true, 4);
select tests.act_as(:'ada');
select lives_ok(format($$ select public.start_session(%L) $$, :'session'), 'with every seat filled and ready the host starts');
select is((select status from public.sessions where id = :'session'), 'recording', 'the session records');
select tests.act_as(:'ben');
select throws_ok(format($$ select public.leave_session(%L) $$, :'session'),
  'P0001', 'Die Besetzung steht schon fest.', 'nobody leaves once recording has started');

-- Recording -----------------------------------------------------------------------------------
select tests.act_as(:'ada');
select gen_random_uuid() as t1, gen_random_uuid() as t2, gen_random_uuid() as t3 \gset
select throws_ok(format($$ select public.register_take(%L, %L, 'b', 100, 0, 0, 368) $$, :'t1', :'session'),
  'P0001', 'Diese Zeile gehört nicht zu deinem Part.', 'a take for another part''s line is refused');
select throws_ok(format($$ select public.register_take(%L, %L, 'a', 100, 0, 0, 367) $$, :'t1', :'session'),
  'P0001', 'Die Take-Datei passt nicht zu ihrer Länge.', 'a byte count that is no 24-bit mono WAV is refused');
select * from public.register_take(:'t1', :'session', 'a', 100, -12000, 1200, 368) \gset first_
select * from public.register_take(:'t1', :'session', 'a', 100, -12000, 1200, 368) \gset again_
select results_eq(format($$ values (%L::boolean, %L::text) $$, :'first_upload_complete', :'first_storage_path'),
  format($$ values (false, %L::text) $$, :'band' || '/' || :'session' || '/' || :'ada' || '/' || :'t1' || '.wav'),
  'a new take waits for its upload under the band''s folder');
select is(:'again_storage_path'::text, :'first_storage_path'::text, 'registering the same take again gives the same path');
select public.register_take(:'t2', :'session', 'a', 200, 0, 0, 668);
select public.register_take(:'t3', :'session', 'c', 50, 96000, 0, 218);
select results_eq(format($$ select id, attempt from public.takes where session_id = %L order by attempt, line_id $$, :'session'),
  format($$ values (%L::uuid, 1), (%L::uuid, 1), (%L::uuid, 2) $$, :'t1', :'t3', :'t2'),
  'attempts are numbered per line');

select throws_ok(format($$ select public.select_take(%L) $$, :'t1'),
  'P0001', 'Bitte den Take zuerst vollständig hochladen.', 'a take is chosen only after its upload');
select throws_ok(format($$ select public.complete_take_upload(%L) $$, :'t1'),
  'P0001', 'Der Take ist noch nicht vollständig hochgeladen.', 'completing a take whose object is missing fails');
select tests.act_as(:'ben');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('takes', %L) $$, :'first_storage_path'),
  '42501', null, 'nobody else may write a singer''s take');
select throws_ok(format($$ select public.select_take(%L) $$, :'t1'),
  'P0001', 'Dieser Take wurde nicht gefunden.', 'nobody else may choose a singer''s take');
select tests.act_as(:'ada');
insert into storage.objects (bucket_id, name)
  select 'takes', storage_path from public.takes where session_id = :'session' and user_id = :'ada';
select results_eq(format($$ select upload_complete from public.register_take(%L, %L, 'a', 100, -12000, 1200, 368) $$,
                         :'t1', :'session'),
  $$ values (true) $$, 'a take whose object is stored but whose completion never arrived is complete when registered again');
select public.complete_take_upload(id) from public.takes where session_id = :'session' and user_id = :'ada';
select public.select_take(:'t1');
select throws_ok(format($$ select public.finish_recording(%L, 25) $$, :'session'),
  'P0001', 'Bitte zuerst für jede deiner Zeilen einen Take hochladen und auswählen.',
  'a voice with an unchosen line cannot be submitted');
select public.select_take(:'t3');
select public.select_take(:'t2');
select results_eq(format($$ select id from public.takes where session_id = %L and selected order by line_id $$, :'session'),
  format($$ values (%L::uuid), (%L::uuid) $$, :'t2', :'t3'), 'choosing a take releases the line''s previous choice');

-- One singer chooses in two windows at once: the second call waits for the session before it
-- locks its take, so the two never wait for each other in a circle.
select tests.act_as_admin();
select format('dbname=%s host=%s port=%s user=postgres', current_database(),
              current_setting('unix_socket_directories'), current_setting('port')) as conninfo \gset
select dblink_connect('s1', :'conninfo'), dblink_connect('s2', :'conninfo');
select r from unnest(array['s1', 's2']) c, dblink(c, format('select tests.act_as(%L)', :'ada')) as t(r text);
select pid as s2_pid from dblink('s2', 'select pg_backend_pid()') as t(pid integer) \gset
select dblink_exec('s1', 'begin');
select * from dblink('s1', format('select public.select_take(%L)', :'t3')) as t(r text);
select dblink_send_query('s2', format('select public.select_take(%L)', :'t2'));
select ok(tests.waits_for_lock(:s2_pid), 'the second window waits for the first');
select lives_ok(format('select * from dblink(%L, %L) as t(r text)', 's1', format('select public.select_take(%L)', :'t1')),
  'the first window meanwhile chooses another take of the same line');
select dblink_exec('s1', 'commit');
select lives_ok($$ select * from dblink_get_result('s2') as t(result text) $$,
  'the second window''s choice follows without a deadlock');
select dblink_disconnect('s1'), dblink_disconnect('s2');
select results_eq(format($$ select id from public.takes where session_id = %L and selected order by line_id $$, :'session'),
  format($$ values (%L::uuid), (%L::uuid) $$, :'t2', :'t3'), 'the later choice holds, one take per line');
select tests.act_as(:'ada');
select throws_ok(format($$ select public.remove_take(%L) $$, :'t2'),
  'P0001', 'Ein ausgewählter Take kann nicht gelöscht werden.', 'a chosen take cannot be removed');
delete from storage.objects where bucket_id = 'takes' and name in
  (select storage_path from public.takes where id in (:'t1', :'t2'));
select results_eq(format($$ select name from storage.objects where bucket_id = 'takes' and name like %L order by name $$,
                         :'band' || '/' || :'session' || '/' || :'ada' || '/%'),
  format($$ select storage_path from public.takes where id in (%L, %L) order by storage_path $$, :'t2', :'t3'),
  'a singer removes the object of an unchosen take, never that of a chosen one');
select lives_ok(format($$ select public.remove_take(%L) $$, :'t1'), 'an unchosen take can be removed');
select throws_ok(format($$ select public.finish_recording(%L, 2500) $$, :'session'),
  'P0001', 'Ungültiger Latenz-Offset.', 'a latency beyond 2000 ms is refused');
select public.finish_recording(:'session', 25);
select throws_ok(format($$ select public.start_mix(%L, false, 0.4, 'clean', false, false) $$, :'session'),
  'P0001', 'Noch nicht alle Stimmen sind abgegeben.', 'a full mix waits for every voice');

select tests.act_as(:'ben');
select gen_random_uuid() as t4, gen_random_uuid() as t5 \gset
select public.register_take(:'t4', :'session', 'b', 10, 0, 0, 98);
select public.register_take(:'t5', :'session', 'c', 10, 0, 0, 98);
insert into storage.objects (bucket_id, name)
  select 'takes', storage_path from public.takes where session_id = :'session' and user_id = :'ben';
select public.complete_take_upload(id), public.select_take(id) from public.takes where session_id = :'session' and user_id = :'ben';
select public.finish_recording(:'session', -3.5);
select throws_ok(format($$ select public.start_mix(%L, false, 0.4, 'clean', false, false) $$, :'session'),
  'P0001', 'Das darf nur der Host der Session.', 'only the host starts the mix');

-- Mix -----------------------------------------------------------------------------------------
select tests.act_as(:'ada');
select throws_ok(format($$ select public.start_mix(%L, true, 1.5, 'clean', false, false) $$, :'session'),
  'P0001', 'Die Stärke muss zwischen 0 und 1 liegen.', 'a strength above 1 is refused');
select public.start_mix(:'session', true, 0.4, 'warm', true, false) as mix_job \gset
select results_eq(format($$ select s.status, j.kind, j.status, j.settings - 'takes', jsonb_array_length(j.settings -> 'takes')
                           from public.sessions s join public.jobs j on j.id = s.mix_job_id where s.id = %L $$, :'session'),
  $$ values ('mixing'::text, 'mix'::text, 'queued'::text,
             '{"autotune": true, "strength": 0.4, "preset": "warm", "guide": true, "allow_partial": false}'::jsonb, 4) $$,
  'the mix job is queued with its settings and the four chosen takes');
-- The library shows the newest job naming a song as that song's processing.
select is_empty(format($$ select id from public.jobs where song_id = %L $$, :'song'),
  'the mix job is not taken for processing of the song');
select throws_ok(format($$ select public.register_take(%L, %L, 'a', 10, 0, 0, 98) $$, gen_random_uuid(), :'session'),
  'P0001', 'Aufnahmen sind nur während der Aufnahmephase möglich.', 'no new takes while mixing');
select results_eq(format($$ select upload_complete from public.register_take(%L, %L, 'a', 200, 0, 0, 668) $$, :'t2', :'session'),
  $$ values (true) $$, 'an uploaded take is still found by its id while mixing');
select throws_ok(format($$ select public.retry_mix(%L, false) $$, :'session'),
  'P0001', 'Der Mix läuft noch.', 'a mix that has not failed cannot be retried');

-- Two workers on their own connections race for the one queued job.
select tests.act_as_admin();
select dblink_connect('w1', :'conninfo'), dblink_connect('w2', :'conninfo');
select dblink_exec('w1', 'set role service_role'), dblink_exec('w2', 'set role service_role');
select dblink_exec('w1', 'begin');
select id as claimed_first from dblink('w1', 'select id from public.claim_job()') as t(id uuid) \gset
select is((select count(*) from dblink('w2', 'select id from public.claim_job()') as t(id uuid)), 0::bigint,
  'a second worker skips the job the first one holds');
select dblink_exec('w1', 'commit');
select is((select count(*) from dblink('w2', 'select id from public.claim_job()') as t(id uuid)), 0::bigint,
  'nor does it get the job once the first one has taken it');
select is(:'claimed_first'::uuid, :'mix_job'::uuid, 'the first worker got the mix job');
select dblink_disconnect('w1'), dblink_disconnect('w2');

select tests.act_as_service();
select public.report_job_progress(:'mix_job', 70);
select public.fail_job(:'mix_job', 'Mix fehlgeschlagen.');
select tests.act_as(:'ada');
select public.retry_mix(:'session', false);
select is((select status from public.jobs where id = :'mix_job'), 'queued', 'a failed mix is queued again');
-- A job lacking settings gets their defaults with the claim.
select tests.act_as_admin();
update public.jobs set settings = settings - 'preset' - 'guide' where id = :'mix_job';
select tests.act_as_service();
select id as claimed, input as mix_input from public.claim_job() \gset
select is(:'claimed'::uuid, :'mix_job'::uuid, 'the worker claims it again');
select is(:'mix_input'::jsonb, jsonb_build_object(
    'preset', 'clean', 'autotune', true, 'strength', 0.4, 'guide', false,
    'takes', (select jsonb_agg(jsonb_build_object('storage_path', t -> 'storage_path', 'start_sample', t -> 'start_sample',
                                                  'user_id', t -> 'user_id'))
              from public.jobs j, jsonb_array_elements(j.settings -> 'takes') t where j.id = :'mix_job'),
    'chart', (select chart from public.session_charts where session_id = :'session'),
    'instrumental_path', :'band' || '/s/instrumental.wav', 'vocals_path', :'band' || '/s/vocals.wav'),
  'a mix job comes with its frozen takes and their singers, its settings with defaults, the session''s chart and the stems');
-- Voice files are the mix's singers', each once.
select throws_ok(format($$ select public.finish_mix_job(%L, 61000, %L, %L, null, %L) $$, :'mix_job',
                        :'band' || '/m/mix.wav', :'band' || '/m/mix.mp3', voices),
  'P0001', message, about)
from (values
  (jsonb_build_array(jsonb_build_object('user_id', :'cem', 'path', :'band' || '/m/voice-c.wav')),
   'Eine Stimme gehört zu keinem Sänger dieses Mixes.', 'a voice of someone who sang nothing is refused'),
  (jsonb_build_array(jsonb_build_object('user_id', :'ada', 'path', :'band' || '/m/a.wav'),
                     jsonb_build_object('user_id', :'ada', 'path', :'band' || '/m/b.wav')),
   'Eine Stimme gehört zu keinem Sänger dieses Mixes.', 'a singer has one voice file'),
  (jsonb_build_array(jsonb_build_object('user_id', :'ada')),
   'Die Stimmen des Mixes sind unvollständig.', 'a voice without its file is refused'),
  (jsonb_build_array(jsonb_build_object('user_id', :'ada', 'path', gen_random_uuid() || '/m/voice.wav')),
   'Der Pfad gehört nicht zur Band dieses Auftrags.', 'a voice file outside the band is refused'))
  as cases(voices, message, about);

-- The host asks for a retry from a stale view just as the worker finishes. The retry holds the
-- session and then wants the job; the worker must wait for the session before it takes the job.
select tests.act_as_admin();
select dblink_connect('host', :'conninfo'), dblink_connect('worker', :'conninfo');
select * from dblink('worker', 'select tests.act_as_service()') as t(r text);
select pid as worker_pid from dblink('worker', 'select pg_backend_pid()') as t(pid integer) \gset
select dblink_exec('host', 'begin');
select * from dblink('host', format('select 1 from public.sessions where id = %L for update', :'session')) as t(r text);
select jsonb_build_array(jsonb_build_object('user_id', :'ada', 'path', :'band' || '/m/voice-a.wav'),
                         jsonb_build_object('user_id', :'ben', 'path', :'band' || '/m/voice-b.wav')) as voices \gset
select dblink_send_query('worker', format('select public.finish_mix_job(%L, 61000, %L, %L, null, %L)',
  :'mix_job', :'band' || '/m/mix.wav', :'band' || '/m/mix.mp3', :'voices'));
select ok(tests.waits_for_lock(:worker_pid), 'the finishing worker waits for the session');
select throws_ok(format('select * from dblink(%L, %L) as t(a text, b text)', 'host',
                        format('select tests.act_as(%L), public.retry_mix(%L, false)', :'ada', :'session')),
  'P0001', 'Der Mix läuft noch.', 'the host''s retry finds the mix still running');
select dblink_exec('host', 'rollback');
select lives_ok($$ select * from dblink_get_result('worker') as t(result text) $$,
  'the worker finishes the mix without a deadlock');
select dblink_disconnect('host'), dblink_disconnect('worker');
select tests.act_as(:'ben');
select results_eq(format($$ select title, artist, duration_ms, credits from public.mixes where session_id = %L $$, :'session'),
  $$ values ('Duett'::text, 'Zwei'::text, 61000, '{"a": ["Ada"], "b": ["Ben"], "c": ["Ada", "Ben"]}'::jsonb) $$,
  'the finished mix names who sings each line');
select is((select voices from public.mixes where session_id = :'session'), :'voices'::jsonb,
  'a member reads the voice file of each singer beside the mix');
select tests.act_as_admin();
select tests.store_object('mixes', :'band' || '/m/voice-a.wav');
select tests.act_as(:'cem');
select is((select count(*) from storage.objects where bucket_id = 'mixes' and name = :'band' || '/m/voice-a.wav'), 1::bigint,
  'a member who did not sing reads the voice objects too');
select tests.act_as(:'ben');
select results_eq(format($$ select status, mix_job_id from public.sessions where id = %L $$, :'session'),
  $$ values ('done'::text, null::uuid) $$, 'the session is done and its job is gone');

-- Reveal --------------------------------------------------------------------------------------
select public.set_reveal_ready(:'session', true);
select throws_ok(format($$ select public.schedule_reveal(%L) $$, :'session'),
  'P0001', 'Das darf nur der Host der Session.', 'only the host schedules the reveal');
select tests.act_as(:'cem');
select throws_ok(format($$ select public.set_reveal_ready(%L, true) $$, :'session'),
  'P0001', 'Du singst in dieser Session nicht mit.', 'a spectator is never marked ready');
select tests.act_as(:'ada');
select throws_ok(format($$ select public.schedule_reveal(%L) $$, :'session'),
  'P0001', 'Bitte zuerst deinen Player vorbereiten.', 'the host schedules the reveal only once prepared');
select public.set_reveal_ready(:'session', true);
select public.schedule_reveal(:'session');
select ok((select reveal_at between clock_timestamp() + interval '14 seconds' and clock_timestamp() + interval '15 seconds'
           from public.sessions where id = :'session'), 'the reveal lies 15 s ahead of the service clock');
select throws_ok(format($$ select public.cancel_session(%L) $$, :'session'),
  'P0001', 'Diese Session kann nicht mehr abgesagt werden.', 'a finished session cannot be cancelled');

begin;
select public.server_clock() as clock_1 \gset
select pg_sleep(0.05);
select public.server_clock() as clock_2 \gset
commit;
select cmp_ok((:clock_2 - :clock_1)::numeric, '>=', 50::numeric, 'the service clock moves within one transaction');
select ok(abs(:clock_2 - extract(epoch from clock_timestamp()) * 1000) < 5000, 'the service clock counts epoch milliseconds');
select ok(exists (select 1 from (select public.server_clock() as c from generate_series(1, 20)) t where c <> floor(c)),
  'the service clock tells fractions of a millisecond');

-- Leaving and cancelling a second session --------------------------------------------------------
select tests.act_as(:'ben');
select public.create_session(:'song', 1, 3, 'Ben') as second \gset
select tests.act_as(:'ada');
select public.join_session(:'second', 'Ada');
select public.leave_session(:'second');
select is((select count(*) from public.session_players where session_id = :'second'), 1::bigint, 'a player leaves the lobby');
select tests.act_as(:'ben');
select throws_ok(format($$ select public.leave_session(%L) $$, :'second'),
  'P0001', 'Als Host kannst du die Session nur absagen.', 'the host cannot leave');
select tests.act_as(:'ada');
select throws_ok(format($$ select public.cancel_session(%L) $$, :'second'),
  'P0001', 'Das darf nur der Host der Session.', 'only the host cancels');
select tests.act_as(:'ben');
select public.cancel_session(:'second');
select tests.act_as(:'ada');
select throws_ok(format($$ select public.join_session(%L, 'Ada') $$, :'second'),
  'P0001', 'Die Besetzung steht schon fest.', 'nobody joins a cancelled session');

select tests.act_as_admin();
select * from finish();
