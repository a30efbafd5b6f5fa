-- Saving charts: versions count up, a stale version and unsound charts are refused, and a
-- session copies the chosen version, adapted to its voice count.
begin;
select plan(40);

select tests.create_user('ada@example.org') as ada \gset
select tests.act_as(:'ada');
insert into public.groups (name, owner_id) values ('Chor', :'ada') returning id as band \gset
select id as song from public.register_song(:'band', 'Lied', '', 'wav', 10, repeat('a', 64), 'de') \gset
select tests.act_as_admin();
select tests.store_object('songs', (select original_path from public.songs where id = :'song'));
select tests.act_as(:'ada');
select throws_ok(format($$ select public.save_chart(%L, 1, %L) $$, :'song', tests.chart(array['P1'], '[]')),
  'P0001', 'Das Chart ist noch nicht bereit.', 'a song without a chart cannot be saved');
select public.complete_song_upload(:'song');
select tests.act_as_service();
select id as job from public.claim_job() \gset
-- Generated: two solos, a duet and another solo for two voices.
select public.finish_song_job(:'job', 60000, :'band' || '/s/instrumental.wav', null, :'band' || '/s/chart.json',
  tests.chart(array['P1', 'P2'],
    '[["a", 0, 1000, ["P1"]], ["b", 1000, 2000, ["P2"]], ["c", 2000, 3000, ["P1", "P2"]], ["d", 3000, 4000, ["P2"]]]'));

select tests.act_as(:'ada');
select is(public.save_chart(:'song', 1,
  tests.chart(array['P1', 'P2', 'P3'], '[["a", 0, 1000, ["P3"]], ["b", 1000, 2000, ["P1", "P2", "P3"]]]')),
  2, 'saving on the current version gives the next one');
select throws_ok(format($$ select public.save_chart(%L, 1, %L) $$, :'song', tests.chart(array['P1'], '[]')),
  'P0001', 'Das Chart wurde inzwischen von jemand anderem gespeichert. Bitte neu laden.',
  'a save based on an older version is refused');
select results_eq(format($$ select version, chart -> 'parts' from public.chart_edits where song_id = %L $$, :'song'),
  $$ values (2, '["P1", "P2", "P3"]'::jsonb) $$, 'the editor finds the saved chart and its version');
select is((select chart_version from public.songs where id = :'song'), 2, 'the song names its newest version');
select is((select count(*) from public.chart_versions where song_id = :'song'), 2::bigint, 'every version is kept');

-- A chart of p_lines lines of p_words words each, every word as long as its line.
create function pg_temp.wordy_chart(p_lines integer, p_words integer) returns jsonb
language sql immutable
as $$
  select jsonb_set(c, '{lines}', (
    select jsonb_agg(l || jsonb_build_object('words', (
      select jsonb_agg(word) from (
        select jsonb_build_object('text', 'la', 'startMs', l -> 'startMs', 'endMs', l -> 'endMs') as word
        from generate_series(1, p_words)) words)) order by ord)
    from jsonb_array_elements(c -> 'lines') with ordinality as t(l, ord)))
  from (select tests.chart(array['P1'], (select jsonb_agg(jsonb_build_array('l' || i, i * 100, i * 100 + 50, array['P1']))
                                          from generate_series(1, p_lines) i)) as c) charts
$$;

-- Unsound charts, each refused with the editor's words for the fault.
create temporary table bad_charts (chart jsonb, message text, description text);
grant all on bad_charts to authenticated;
insert into bad_charts values
  (tests.chart(array['P1'], '[]') - 'lines', 'Ungültiges Chart: data braucht das Feld lines', 'a missing key'),
  (tests.chart(array['P1'], '[]') || '{"extra": 1}', 'Ungültiges Chart: data hat das unbekannte Feld extra', 'an extra key'),
  (tests.chart(array['P1'], '[]') || '{"schemaVersion": 2}', 'Ungültiges Chart: data/schemaVersion muss 1 sein', 'schema version 2'),
  (tests.chart(array['P9'], '[]'), 'Ungültiges Chart: data/parts darf nur P1 bis P8 enthalten', 'part P9'),
  (tests.chart(array['P1', 'P1'], '[]'), 'Ungültiges Chart: data/parts enthält einen Part doppelt', 'a doubled part'),
  (jsonb_set(tests.chart(array['P1'], '[]'), '{song,durationMs}', '1.5'),
   'Ungültiges Chart: data/song/durationMs muss eine ganze Zahl sein', 'a fractional duration'),
  (jsonb_set(tests.chart(array['P1'], '[]'), '{song,audioFingerprint}', '3'),
   'Ungültiges Chart: data/song/audioFingerprint muss ein Text sein', 'a numeric fingerprint'),
  (jsonb_set(tests.chart(array['P1'], '[]'), '{referencePitch,f0Hz}', '[1, "x"]'),
   'Ungültiges Chart: data/referencePitch/f0Hz muss eine Liste von höchstens 3600000 Tonhöhen von 0 bis 20000 Hz sein',
   'a pitch that is no number'),
  (jsonb_set(tests.chart(array['P1', 'P2'], '[["a", 0, 1000, ["P1", "P2"]]]'), '{lines,0,type}', '"solo"'),
   'Ungültiges Chart: data/lines/0/type passt nicht zu den Stimmen der Zeile', 'a solo with two singers'),
  (tests.chart(array['P1'], '[["a b", 0, 1000, ["P1"]]]'),
   'Ungültiges Chart: data/lines/0/id darf nur Buchstaben, Ziffern, _ und - enthalten', 'a blank in an id'),
  (tests.chart(array['P1'], '[["a", 0, 1000, ["P1"]], ["a", 500, 700, ["P1"]]]'), 'Doppelte Zeilen-ID: a', 'a doubled line id'),
  (tests.chart(array['P1'], '[["a", 0, 1000, ["P1"]], ["a", 500, 400, ["P1"]]]'), 'Doppelte Zeilen-ID: a',
   'a doubled id is reported before the timing of the same line'),
  (tests.chart(array['P1'], '[["a", 500, 1000, ["P1"]], ["b", 499, 1000, ["P1"]]]'), 'Ungültiges Timing: b',
   'a line starting before the previous one'),
  (tests.chart(array['P1'], '[["a", 59000, 60001, ["P1"]]]'), 'Ungültiges Timing: a', 'a line ending after the song'),
  (tests.chart(array['P1'], '[["a", 1000, 1000, ["P1"]]]'), 'Ungültiges Timing: a', 'an empty line'),
  (tests.chart(array['P1'], '[["a", 0, 1000, ["P2"]]]'), 'Unbekannter Part: a', 'a singer outside the parts'),
  (jsonb_set(tests.chart(array['P1'], '[["a", 100, 1000, ["P1"]]]'), '{lines,0,words,0,startMs}', '99'),
   'Ungültiges Wort-Timing: a', 'a word starting before its line'),
  (jsonb_set(tests.chart(array['P1'], '[["a", 100, 1000, ["P1"]]]'), '{lines,0,words,0,endMs}', '1001'),
   'Ungültiges Wort-Timing: a', 'a word ending after its line'),
  (jsonb_set(tests.chart(array['P1'], '[]'), '{song,title}', to_jsonb(repeat('x', 16777216))),
   'Chart überschreitet das Größenlimit.', 'a chart over 16 MiB'),
  (jsonb_set(tests.chart(array['P1'], '[["a", 100, 1000, ["P1"]]]'), '{lines,0,words}',
             '[{"text": "x", "startMs": 500, "endMs": 600}, {"text": "y", "startMs": 400, "endMs": 600}]'),
   'Ungültiges Wort-Timing: a', 'a word starting before the one before it'),
  (jsonb_set(tests.chart(array['P1'], '[["a", 100, 1000, ["P1"]]]'), '{lines,0,words,0,x}', '1'),
   'Ungültiges Chart: data/lines/0/words/0 hat das unbekannte Feld x', 'an extra key in a word'),
  (jsonb_set(tests.chart(array['P1'], '[["a", 100, 1000, ["P1"]]]'), '{lines,0,words,0,startMs}', '100.5'),
   'Ungültiges Chart: data/lines/0/words/0/startMs muss eine ganze Zahl sein', 'a fractional word start'),
  (jsonb_set(tests.chart(array['P1'], '[["a", 100, 1000, ["P1"]]]'), '{lines,0,words,0,text}', to_jsonb(repeat('x', 201))),
   'Ungültiges Chart: data/lines/0/words/0/text ist zu lang', 'a word of 201 letters'),
  (pg_temp.wordy_chart(2001, 1), 'Ungültiges Chart: data/lines muss eine Liste von höchstens 2000 Zeilen sein',
   'more than 2000 lines'),
  (pg_temp.wordy_chart(41, 500), 'Ungültiges Chart: data/lines darf zusammen höchstens 20000 Wörter enthalten',
   'more than 20000 words in all');
select throws_ok(format($$ select public.save_chart(%L, 2, %L) $$, :'song', chart), 'P0001', message, description)
from bad_charts;
select lives_ok(format($$ select public.save_chart(%L, 2, %L) $$, :'song',
  tests.chart(array['P1'], '[["a", 0, 1000, ["P1"]], ["b", 0, 60000, ["P1"]]]')),
  'equal starts, overlapping lines and a line ending with the song pass');
select lives_ok(format($$ select public.save_chart(%L, 3, %L) $$, :'song', pg_temp.wordy_chart(40, 500)),
  'a chart of 20000 words passes');

-- Sessions copy the chosen version for their voice count.
select public.create_session(:'song', 1, 2, 'Ada') as same_count \gset
select public.create_session(:'song', 1, 3, 'Ada') as three \gset
select public.create_session(:'song', 2, 2, 'Ada') as from_edit \gset
select is((select chart from public.session_charts where session_id = :'same_count'),
  (select chart from public.chart_versions where song_id = :'song' and version = 1),
  'a session with the chart''s own voice count keeps the chart unchanged');
select results_eq(
  format($$ select l ->> 'id', l -> 'singers', l ->> 'type'
            from public.session_charts, jsonb_array_elements(chart -> 'lines') l where session_id = %L $$, :'three'),
  $$ values ('a', '["P1"]'::jsonb, 'solo'), ('b', '["P2"]', 'solo'), ('c', '["P1", "P2", "P3"]', 'group'),
            ('d', '["P3"]', 'solo') $$,
  'for another voice count solos are dealt out in turn and shared lines go to all parts');
select results_eq(
  format($$ select source_version, chart -> 'parts', chart #> '{lines,1,singers}', chart #>> '{lines,1,type}'
            from public.session_charts where session_id = %L $$, :'from_edit'),
  $$ values (2, '["P1", "P2"]'::jsonb, '["P1", "P2"]'::jsonb, 'group') $$,
  'a session can be made from a saved version');
-- A stored chart of 10,000 lines (the earlier cap) is copied in one pass: well within a
-- statement timeout that a copy growing line by line (about a minute) far exceeds.
select tests.act_as_admin();
insert into public.chart_versions (song_id, version, chart)
values (:'song', 99, pg_temp.wordy_chart(10000, 1) || '{"parts": ["P1", "P2"]}');
select tests.act_as(:'ada');
set local statement_timeout = '5s';
select lives_ok(format($$ select public.create_session(%L, 99, 3, 'Ada') $$, :'song'), 'a session of a 10,000-line chart');
reset statement_timeout;
select results_eq(
  format($$ select l #>> '{singers,0}', count(*), bool_or(ord = 10000)
            from public.session_charts s join public.sessions n on n.id = s.session_id,
                 jsonb_array_elements(s.chart -> 'lines') with ordinality as t(l, ord)
            where n.song_id = %L and s.source_version = 99 group by 1 order by 1 $$, :'song'),
  $$ values ('P1', 3334::bigint, true), ('P2', 3333, false), ('P3', 3333, false) $$,
  'its solos are dealt out over the three parts in turn, in the chart''s order');
select throws_ok(format($$ select public.create_session(%L, 9, 2, 'Ada') $$, :'song'),
  'P0001', 'Diese Chart-Version gibt es nicht.', 'an unknown version is refused');
select throws_ok(format($$ select public.create_session(%L, 1, 9, 'Ada') $$, :'song'),
  'P0001', 'Eine Session braucht 2 bis 8 Stimmen.', 'nine voices are refused');

select * from finish();
rollback;
