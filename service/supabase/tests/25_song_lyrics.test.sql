-- Lyrics beside a song's original: written by its uploader while the upload is unfinished,
-- by nobody else, under no other name, and no longer once the song is complete.
begin;
select plan(6);

select tests.create_user('ada@example.org') as ada \gset
select tests.create_user('ben@example.org') as ben \gset
select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('Chor', :'ada') returning id as band \gset
select public.create_group_invite(:'band') as token \gset
select tests.act_as(:'ben');
select public.join_group(:'token');

select tests.act_as(:'ada');
select * from public.register_song(:'band', 'Lied', '', 'mp3', 1000, repeat('a', 64), 'de') \gset song_
select regexp_replace(:'song_original_path', 'original\.mp3$', 'lyrics.txt') as lyrics \gset

select tests.act_as(:'ben');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$, :'lyrics'),
  '42501', null, 'another member may not write the lyrics');
select tests.act_as(:'ada');
select lives_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$, :'lyrics'),
  'the uploader writes the lyrics beside the original');
select lives_ok(format($$ update storage.objects set metadata = '{"size": 12}' where bucket_id = 'songs' and name = %L $$, :'lyrics'),
  'and replaces them');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$,
                        regexp_replace(:'lyrics', 'lyrics\.txt$', 'notes.txt')),
  '42501', null, 'no other name in the song''s folder');

insert into storage.objects (bucket_id, name) values ('songs', :'song_original_path');
select public.complete_song_upload(:'song_id');
update storage.objects set metadata = '{"size": 99}' where bucket_id = 'songs' and name = :'lyrics';
select is((select metadata->>'size' from storage.objects where bucket_id = 'songs' and name = :'lyrics'), '12',
  'a finished song''s lyrics stay as they were');
select throws_ok(format($$ insert into storage.objects (bucket_id, name) values ('songs', %L) $$,
                        :'band' || '/' || :'song_id' || '/lyrics.txt' || 'x'),
  '42501', null, 'nothing more is written for a finished song');

select * from finish();
rollback;
