-- Who reaches what: a member reads the band's rows and objects; a user of another band and an
-- anonymous caller read nothing, change nothing, and no procedure lets them. Rows change only
-- through the procedures, for members too.
begin;

-- The band under attack, with a row in every table and an object in every bucket.
select tests.create_user('ada@example.org') as ada \gset
select tests.create_user('ben@example.org') as ben \gset
select tests.create_user('eve@example.org') as eve \gset
select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('Chor', :'ada') returning id as band \gset
select public.create_group_invite(:'band') as token \gset
select tests.act_as(:'ben');
select public.join_group(:'token');
select tests.act_as(:'eve');
insert into public.groups (name, owner_id) values ('Andere', :'eve');

select tests.act_as(:'ada');
select id as song, original_path from public.register_song(:'band', 'Lied', '', 'wav', 10, repeat('a', 64), 'de') \gset
select tests.store_object('songs', :'original_path');
select public.complete_song_upload(:'song');
select tests.act_as_service();
select id as job from public.claim_job() \gset
select public.finish_song_job(:'job', 60000, :'band' || '/s/instrumental.wav', null, :'band' || '/s/chart.json',
  tests.chart(array['P1', 'P2'], '[["a", 0, 1000, ["P1"]], ["b", 1000, 2000, ["P2"]]]'));
select tests.store_object('stems', :'band' || '/s/instrumental.wav');
select tests.store_object('charts', :'band' || '/s/chart.json');
select tests.act_as(:'ada');
select public.save_chart(:'song', 1, tests.chart(array['P1', 'P2'], '[["a", 0, 1000, ["P1"]], ["b", 1000, 2000, ["P2"]]]'));
select id as unfinished_song, original_path as unfinished_path
  from public.register_song(:'band', 'Offen', '', 'wav', 10, repeat('b', 64), 'de') \gset
select id as queued_song from public.register_song(:'band', 'Wartet', '', 'wav', 10, repeat('c', 64), 'de') \gset
select tests.store_object('songs', (select original_path from public.songs where id = :'queued_song'));
select public.complete_song_upload(:'queued_song');

select public.create_session(:'song', 2, 2, 'Ada') as session \gset
select tests.act_as(:'ben');
select public.join_session(:'session', 'Ben');
select public.set_session_ready(:'session', true, 1);
select tests.act_as(:'ada');
select public.set_session_ready(:'session', true, 1);
select public.start_session(:'session');
select gen_random_uuid() as take \gset
select storage_path as take_path from public.register_take(:'take', :'session', 'a', 10, 0, 0, 98) \gset
select tests.store_object('takes', :'take_path');
select public.complete_take_upload(:'take');
select public.select_take(:'take');
select gen_random_uuid() as open_take \gset
select storage_path as open_take_path from public.register_take(:'open_take', :'session', 'a', 10, 0, 0, 98) \gset
select tests.act_as_admin();
insert into public.mixes (group_id, session_id, title, duration_ms, wav_path, mp3_path)
values (:'band', :'session', 'Lied', 1000, :'band' || '/m/mix.wav', :'band' || '/m/mix.mp3');
select tests.store_object('mixes', :'band' || '/m/mix.wav');

-- Reads: each query finds the band's rows for a member and nothing for anyone else.
create temporary table reads (name text, query text);
insert into reads values
  ('groups', format('select 1 from public.groups where id = %L', :'band')),
  ('group_members', format('select 1 from public.group_members where group_id = %L', :'band')),
  ('songs', format('select 1 from public.songs where group_id = %L', :'band')),
  ('chart_versions', format('select 1 from public.chart_versions where song_id = %L', :'song')),
  ('chart_edits', format('select 1 from public.chart_edits where song_id = %L', :'song')),
  ('sessions', format('select 1 from public.sessions where group_id = %L', :'band')),
  ('session_players', format('select 1 from public.session_players where group_id = %L', :'band')),
  ('session_charts', format('select 1 from public.session_charts where session_id = %L', :'session')),
  ('jobs', format('select 1 from public.jobs where group_id = %L', :'band')),
  ('takes', format('select 1 from public.takes where group_id = %L', :'band')),
  ('mixes', format('select 1 from public.mixes where group_id = %L', :'band')),
  ('songs objects', format('select 1 from storage.objects where bucket_id = ''songs'' and name like %L', :'band' || '/%')),
  ('takes objects', format('select 1 from storage.objects where bucket_id = ''takes'' and name like %L', :'band' || '/%')),
  ('stems objects', format('select 1 from storage.objects where bucket_id = ''stems'' and name like %L', :'band' || '/%')),
  ('charts objects', format('select 1 from storage.objects where bucket_id = ''charts'' and name like %L', :'band' || '/%')),
  ('mixes objects', format('select 1 from storage.objects where bucket_id = ''mixes'' and name like %L', :'band' || '/%'));

-- Direct changes of every table: refused for members and outsiders alike.
create temporary table writes (name text, statement text);
insert into writes
select t || ' ' || op, case op
  when 'insert' then format('insert into public.%I default values', t)
  when 'update' then format('update public.%I set created_at = created_at', t)
  else format('delete from public.%I', t) end
from unnest(array['group_invites', 'songs', 'chart_versions', 'sessions', 'takes', 'mixes', 'jobs']) t,
     unnest(array['insert', 'update', 'delete']) op
union all
select t || ' ' || op, case op
  when 'insert' then format('insert into public.%I default values', t)
  when 'update' then format('update public.%I set %I = %I', t, c, c)
  else format('delete from public.%I', t) end
from (values ('groups', 'name'), ('group_members', 'joined_at'), ('chart_edits', 'version'), ('session_players', 'ready'),
             ('session_charts', 'source_version')) tc(t, c),
     unnest(array['update', 'delete', 'insert']) op
where not (t = 'groups' and op = 'insert');

-- Every page procedure, aimed at the band's rows, with the refusal an outsider gets.
create temporary table calls (name text, call text, outsider_message text);
insert into calls values
  ('create_group_invite', format('select public.create_group_invite(%L)', :'band'), 'Nur wer die Band gegründet hat, kann Einladungen erstellen.'),
  ('register_song', format('select public.register_song(%L, ''T'', '''', ''wav'', 10, %L, ''de'')', :'band', repeat('d', 64)), 'Diese Band wurde nicht gefunden.'),
  ('complete_song_upload', format('select public.complete_song_upload(%L)', :'unfinished_song'), 'Dieser Song wurde nicht gefunden.'),
  ('cancel_song_upload', format('select public.cancel_song_upload(%L)', :'unfinished_song'), 'Dieser Song wurde nicht gefunden.'),
  ('retry_song', format('select public.retry_song(%L)', :'song'), 'Dieser Song wurde nicht gefunden.'),
  ('save_chart', format('select public.save_chart(%L, 2, %L)', :'song', tests.chart(array['P1'], '[]')), 'Dieser Song wurde nicht gefunden.'),
  ('create_session', format('select public.create_session(%L, 1, 2, ''Eve'')', :'song'), 'Dieser Song wurde nicht gefunden.'),
  ('join_session', format('select public.join_session(%L, ''Eve'')', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('leave_session', format('select public.leave_session(%L)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('cancel_session', format('select public.cancel_session(%L)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('shuffle_session_parts', format('select public.shuffle_session_parts(%L)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('start_session', format('select public.start_session(%L)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('assign_session_part', format('select public.assign_session_part(%L, %L, ''P2'')', :'session', :'ada'), 'Diese Session wurde nicht gefunden.'),
  ('set_session_ready', format('select public.set_session_ready(%L, true, 1)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('register_take', format('select public.register_take(%L, %L, ''a'', 10, 0, 0, 98)', :'take', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('complete_take_upload', format('select public.complete_take_upload(%L)', :'open_take'), 'Dieser Take wurde nicht gefunden.'),
  ('select_take', format('select public.select_take(%L)', :'take'), 'Dieser Take wurde nicht gefunden.'),
  ('remove_take', format('select public.remove_take(%L)', :'open_take'), 'Dieser Take wurde nicht gefunden.'),
  ('finish_recording', format('select public.finish_recording(%L, 0)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('start_mix', format('select public.start_mix(%L, false, 0.4, ''clean'', false, true)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('retry_mix', format('select public.retry_mix(%L, true)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('set_reveal_ready', format('select public.set_reveal_ready(%L, true)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('schedule_reveal', format('select public.schedule_reveal(%L)', :'session'), 'Diese Session wurde nicht gefunden.'),
  ('leave_group', format('select public.leave_group(%L)', :'band'), 'Diese Band wurde nicht gefunden.'),
  ('remove_group_member', format('select public.remove_group_member(%L, %L)', :'band', :'ben'), 'Nur wer die Band gegründet hat, kann Mitglieder entfernen.'),
  ('revoke_group_invite', format('select public.revoke_group_invite(%L)', :'band'), 'Nur wer die Band gegründet hat, kann Einladungen widerrufen.'),
  ('server_clock', 'select public.server_clock()', null);

-- The worker's procedures, closed to every user.
create temporary table worker_calls (name text, call text);
insert into worker_calls values
  ('claim_job', 'select public.claim_job()'),
  ('report_job_progress', format('select public.report_job_progress(%L, 5)', gen_random_uuid())),
  ('fail_job', format('select public.fail_job(%L, ''x'')', gen_random_uuid())),
  ('finish_song_job', format('select public.finish_song_job(%L, 1, ''a'', null, ''b'', ''{}'')', gen_random_uuid())),
  ('finish_mix_job', format('select public.finish_mix_job(%L, 1, ''a'', ''b'')', gen_random_uuid()));

-- Object writes aimed at the band's folder.
create temporary table object_writes (name text, statement text);
insert into object_writes values
  ('upload a registered song', format('insert into storage.objects (bucket_id, name) values (''songs'', %L)', :'unfinished_path')),
  ('upload a registered take', format('insert into storage.objects (bucket_id, name) values (''takes'', %L)', :'open_take_path')),
  ('write a stem', format('insert into storage.objects (bucket_id, name) values (''stems'', %L)', :'band' || '/s/x.wav')),
  ('write a chart', format('insert into storage.objects (bucket_id, name) values (''charts'', %L)', :'band' || '/s/x.json')),
  ('write a mix', format('insert into storage.objects (bucket_id, name) values (''mixes'', %L)', :'band' || '/m/x.wav'));

grant select on reads, writes, calls, worker_calls, object_writes to authenticated, anon;

select plan((select 3 * count(*) from reads)::integer + (select 3 * count(*) from writes)::integer
            + (select 2 * count(*) from calls)::integer + (select 3 * count(*) from worker_calls)::integer
            + (select 3 * count(*) from object_writes)::integer + 7);

select tests.act_as(:'ben');
select isnt_empty(query, 'a member reads ' || name) from reads where name <> 'takes objects';
-- A take's audio is its singer's alone.
select is_empty(query, 'a member reads no other member''s takes objects') from reads where name = 'takes objects';
-- Inviting is the owner's: another member cannot read the token and pass it on.
select is_empty(format('select token from public.group_invites where group_id = %L', :'band'),
  'a member who is not the owner reads no invite token');
select throws_ok(statement, '42501', null, 'a member cannot ' || name || ' directly') from writes;
select throws_ok(call, '42501', null, 'a member cannot call ' || name) from worker_calls;
-- A member may write neither another member's upload nor what the service writes.
select throws_ok(statement, '42501', null, 'a member cannot ' || name) from object_writes
where name not in ('upload a registered song', 'upload a registered take');
select tests.act_as(:'ada');
select isnt_empty(query, 'the singer reads their takes objects') from reads where name = 'takes objects';
select lives_ok(statement, 'the registering member may ' || name) from object_writes
where name in ('upload a registered song', 'upload a registered take');

select tests.act_as(:'eve');
select is_empty(query, 'an outsider reads no ' || name) from reads;
select is_empty(format('select token from public.group_invites where group_id = %L', :'band'),
  'an outsider reads no invite token');
select throws_ok(statement, '42501', null, 'an outsider cannot ' || name || ' directly') from writes;
select throws_ok(call, 'P0001', outsider_message, 'an outsider is refused by ' || name) from calls
where outsider_message is not null;
select lives_ok(call, 'an outsider may read the clock') from calls where outsider_message is null;
select throws_ok(call, '42501', null, 'an outsider cannot call ' || name) from worker_calls;
select throws_ok(statement, '42501', null, 'an outsider cannot ' || name) from object_writes;
delete from storage.objects where name like :'band' || '/%';
update storage.objects set name = name || 'x' where name like :'band' || '/%';

select tests.act_as_anon();
select throws_ok(query, '42501', null, 'an anonymous caller reads no ' || name) from reads
where name not like '% objects';
select is_empty(query, 'an anonymous caller reads no ' || name) from reads where name like '% objects';
select throws_ok(statement, '42501', null, 'an anonymous caller cannot ' || name || ' directly') from writes;
select throws_ok(call, '42501', null, 'an anonymous caller cannot call ' || name) from calls;
select throws_ok(call, '42501', null, 'an anonymous caller cannot call ' || name) from worker_calls;
select throws_ok(statement, '42501', null, 'an anonymous caller cannot ' || name) from object_writes;

select tests.act_as_admin();
select is((select count(*) from storage.objects where name like :'band' || '/%'), 8::bigint,
  'the outsider''s deletes and renames touched no object of the band');
select is((select count(*) from public.songs where group_id = :'band'), 3::bigint, 'the band still has its songs');
select is((select status from public.sessions where id = :'session'), 'recording', 'the session is unchanged');
select is((select count(*) from public.session_players where session_id = :'session'), 2::bigint, 'and so is its cast');

select * from finish();
rollback;
