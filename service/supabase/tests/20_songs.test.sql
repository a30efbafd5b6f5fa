-- Song uploads: registering twice with one digest, completing before and after the object is
-- stored, discarding, and the processing job from queue to ready or failed.
begin;
select plan(46);

select tests.create_user('ada@example.org') as ada \gset
select tests.create_user('ben@example.org') as ben \gset
select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('Chor', :'ada') returning id as band \gset
select public.create_group_invite(:'band') as token \gset
select tests.act_as(:'ben');
select public.join_group(:'token');

\set digest '''aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'''
select tests.act_as(:'ada');
select * from public.register_song(:'band', 'Hallelujah', '', 'MP3', 1000, :digest, 'de') \gset first_
select * from public.register_song(:'band', 'Anderer Titel', 'X', 'mp3', 1000, :digest, 'de') \gset again_
select is(:'again_id'::uuid, :'first_id'::uuid, 'the same digest gives the same song');
select is(:'again_original_path'::text, :'first_original_path'::text, 'and the same object path');
select is(:'first_original_path'::text, :'band' || '/' || :'first_id' || '/original.mp3',
  'the object path begins with the band and ends with the lower-cased extension');
select results_eq(
  format($$ select title, status, upload_complete, uploaded_by from public.songs where id = %L $$, :'first_id'),
  format($$ values ('Hallelujah'::text, 'uploaded'::text, false, %L::uuid) $$, :'ada'),
  'a registered song waits for its upload');
select tests.act_as(:'ben');
select throws_ok(format($$ select public.register_song(%L, 'T', '', 'mp3', 1000, %L, 'de') $$, :'band', :digest),
  'P0001', 'Diesen Song lädt gerade ein anderes Bandmitglied hoch.', 'another member cannot take over an unfinished upload');
select tests.act_as(:'ada');
select is((select uploaded_by from public.songs where id = :'first_id'), :'ada'::uuid, 'the uploader stays');

-- Refusals, as a table of calls and texts.
select throws_ok(format($$ select public.register_song(%L, 'T', '', %L, %s, %L, 'de') $$,
                        :'band', ext, size, digest),
                 'P0001', message, description)
from (values
  ('ogg', 1000, repeat('b', 64), 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.', 'another extension is refused'),
  ('wav', 262144001, repeat('b', 64), 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.', 'a file over 250 MiB is refused'),
  ('wav', 0, repeat('b', 64), 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.', 'an empty file is refused'),
  ('wav', 1000, 'B' || repeat('b', 63), 'Die Prüfsumme der Datei ist ungültig.', 'an upper-case digest is refused')
) as cases(ext, size, digest, message, description);
select lives_ok(format($$ select public.register_song(%L, 'T', '', 'flac', 262144000, %L, 'de') $$,
                       :'band', repeat('c', 64)), 'exactly 250 MiB is accepted');
select throws_ok(format($$ select public.register_song(%L, '  ', '', 'wav', 10, %L, 'de') $$, :'band', repeat('d', 64)),
  'P0001', 'Bitte einen Songtitel mit höchstens 200 Zeichen angeben.', 'an empty title is refused');
select throws_ok(format($$ select public.register_song(%L, 'T', '', 'wav', 10, %L, 'xx') $$, :'band', repeat('d', 64)),
  'P0001', 'Diese Sprache wird nicht unterstützt.', 'an unknown language is refused');

-- Completing: refused while the object is missing, then the job is queued once.
select throws_ok(format($$ select public.complete_song_upload(%L) $$, :'first_id'),
  'P0001', 'Die Datei ist noch nicht vollständig hochgeladen.', 'completing before the upload fails');
select tests.act_as(:'ben');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$, :'first_original_path'),
  '42501', null, 'another member may not write someone else''s upload');
select tests.act_as(:'ada');
select lives_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$, :'first_original_path'),
  'the uploader may write the registered object');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$, :'band' || '/other/original.mp3'),
  '42501', null, 'an object that was not registered may not be written');
select lives_ok(format($$ select public.complete_song_upload(%L) $$, :'first_id'), 'completing after the upload succeeds');
select lives_ok(format($$ select public.complete_song_upload(%L) $$, :'first_id'), 'completing again succeeds');
select results_eq(
  format($$ select kind, status, progress from public.jobs where song_id = %L $$, :'first_id'),
  $$ values ('song'::text, 'queued'::text, 0) $$, 'one processing job is queued');
select is((select upload_complete from public.songs where id = :'first_id'), true, 'the song is complete');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$, :'first_original_path' || 'x'),
  '42501', null, 'nothing more is written for a finished upload');

-- Discarding an unfinished upload: only by its uploader.
select * from public.register_song(:'band', 'Entwurf', '', 'wav', 10, repeat('e', 64), 'de') \gset draft_
insert into storage.objects (bucket_id, name) values ('songs', :'draft_original_path');
select tests.act_as(:'ben');
delete from storage.objects where name = :'draft_original_path';
select isnt_empty(format('select 1 from storage.objects where name = %L', :'draft_original_path'),
  'another member cannot remove the object of an unfinished upload');
select tests.act_as(:'ada');
delete from storage.objects where name = :'draft_original_path';
select is_empty(format('select 1 from storage.objects where name = %L', :'draft_original_path'),
  'the uploader removes it');
select tests.act_as(:'ben');
select throws_ok(format($$ select public.cancel_song_upload(%L) $$, :'draft_id'),
  'P0001', 'Nur wer den Song hochlädt, kann den Upload verwerfen.', 'another member cannot discard the upload');
select tests.act_as(:'ada');
select public.cancel_song_upload(:'draft_id');
select is((select count(*) from public.songs where id = :'draft_id'), 0::bigint, 'the uploader discards it');
select throws_ok(format($$ select public.cancel_song_upload(%L) $$, :'first_id'),
  'P0001', 'Dieser Upload ist schon abgeschlossen.', 'a finished upload cannot be discarded');

-- Discarding with the files still stored removes them (nobody could once the song is gone).
select * from public.register_song(:'band', 'Entwurf 2', '', 'wav', 10, repeat('f', 64), 'de') \gset second_
insert into storage.objects (bucket_id, name)
values ('songs', :'second_original_path'), ('songs', regexp_replace(:'second_original_path', '[^/]*$', 'lyrics.txt'));
select public.cancel_song_upload(:'second_id');
select is_empty(format('select 1 from storage.objects where name like %L', :'band' || '/' || :'second_id' || '/%'),
  'discarding removes the stored file and lyrics');

-- A failed song whose file never completed is uploaded again, not retried.
select * from public.register_song(:'band', 'Entwurf 3', '', 'wav', 10, repeat('1', 64), 'de') \gset third_
select tests.act_as_service();
update public.songs set status = 'failed', error_message = 'Prüfsumme' where id = :'third_id';
select tests.act_as(:'ada');
select throws_ok(format($$ select public.retry_song(%L) $$, :'third_id'),
  'P0001', 'Die Datei ist noch nicht vollständig hochgeladen.', 'an unfinished failed song is not retried');

-- Processing: the worker claims, fails, the uploader retries, the worker finishes.
select throws_ok($$ select * from public.claim_job() $$, '42501', null, 'members cannot claim jobs');
select tests.act_as_service();
select id as job, kind as job_kind, input as job_input from public.claim_job() \gset
select is((select status from public.songs where id = :'first_id'), 'processing', 'a claimed song is processing');
select is(:'job_kind'::text, 'song'::text, 'the claim names the kind of job');
select is(:'job_input'::jsonb, jsonb_build_object('title', 'Hallelujah', 'artist', '',
  'original_path', :'first_original_path'::text, 'lyrics_path', :'band' || '/' || :'first_id' || '/lyrics.txt'),
  'a song job comes with its song''s names and the paths of its original and lyrics');
select throws_ok(format($$ select public.fail_job(%L, null, null, 'Kein Gesang') $$, :'job'),
  'P0001', 'Ungültiger Fehlercode.', 'a failure code is a code, not a sentence');
select public.fail_job(:'job', 'Kein Gesang erkannt.', null, 'job.processing');
select tests.act_as(:'ada');
select results_eq(format($$ select status, error_message, error_code from public.songs where id = %L $$, :'first_id'),
  $$ values ('failed'::text, 'Kein Gesang erkannt.'::text, 'job.processing'::text) $$,
  'a failed job marks the song failed with its code and message');
select public.retry_song(:'first_id');
select is((select error_code from public.songs where id = :'first_id'), null, 'retrying clears the code with the message');
select results_eq(format($$ select status from public.jobs where song_id = %L $$, :'first_id'),
  $$ values ('queued'::text) $$, 'retrying queues the song again');

select tests.act_as_service();
select id as job, lease as old_lease from public.claim_job() \gset
select public.report_job_progress(:'job', 40);
select is_empty($$ select * from public.claim_job() $$, 'a running job is not handed out again');
select tests.act_as_admin();
update public.jobs set lease_until = now() - interval '1 second' where id = :'job';
select tests.act_as_service();
select is((select id from public.claim_job()), :'job'::uuid, 'a job whose lease ran out is handed out again');
select throws_ok(format($$ select public.report_job_progress(%L, 50, %L) $$, :'job', :'old_lease'),
  'LJ002', null, 'the worker that lost the lease is refused with its own code');
select throws_ok(format($$ select public.finish_song_job(%L, 60000, %L, null, %L, '{}') $$,
                        :'job', :'band' || '/s/instrumental.wav', :'band' || '/s/chart.json'),
  'P0001', 'Ungültiges Chart: data braucht das Feld schemaVersion', 'a broken generated chart is refused');
select throws_ok(format($$ select public.finish_song_job(%L, 60000, %L, null, %L, %L) $$,
                        :'job', gen_random_uuid() || '/s/instrumental.wav', :'band' || '/s/chart.json',
                        tests.chart(array['P1'], '[]')),
  'P0001', 'Der Pfad gehört nicht zur Band dieses Auftrags.', 'stems outside the band are refused');
select public.finish_song_job(:'job', 60000, :'band' || '/s/instrumental.wav', :'band' || '/s/vocals.wav',
  :'band' || '/s/chart.json', tests.chart(array['P1', 'P2'], '[["a", 0, 1000, ["P1"]]]'));
select tests.act_as(:'ben');
select results_eq(
  format($$ select status, duration_ms, chart_version, instrumental_path from public.songs where id = %L $$, :'first_id'),
  format($$ values ('ready'::text, 60000, 1, %L::text) $$, :'band' || '/s/instrumental.wav'),
  'a finished song is ready with its stems, length and first chart version');
select tests.act_as_service();
select throws_ok(format($$ select public.fail_job(%L, 'x') $$, :'job'),
  'LJ001', null, 'a job that is no longer running is refused with its own code');
select tests.act_as(:'ben');
select is((select count(*) from public.jobs where song_id = :'first_id'), 0::bigint, 'the finished job is gone');

-- Once the uploader left the band, another member takes the upload over.
select tests.act_as(:'ben');
select * from public.register_song(:'band', 'Verlassen', '', 'wav', 10, repeat('2', 64), 'de') \gset left_
select public.leave_group(:'band');
select tests.act_as(:'ada');
select public.register_song(:'band', 'Verlassen', '', 'wav', 10, repeat('2', 64), 'de');
select is((select uploaded_by from public.songs where id = :'left_id'), :'ada'::uuid, 'the upload passes to a remaining member');

select * from finish();
rollback;
