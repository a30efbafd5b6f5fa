-- Bounded work for charts. A session's copy of the chart was built by appending line after
-- line to a growing array, which copies the array every time (10,000 lines took a minute, and
-- the whole service waited); it is now built in one pass. The chart check caps a chart at
-- 2000 lines and 20,000 words in all (a long song has a few hundred lines), and checks the
-- words of a line in one statement, so checking, saving and copying a chart stay short.
-- Charts stored before keep working.

-- The session's copy of a chart for p_count voices. A chart already written for parts P1..Pn
-- stays as it is; otherwise solo lines are dealt out anew in turn over P1..Pn and every line of
-- several voices is sung by all parts.
create or replace function private.chart_for_voices(p_chart jsonb, p_count integer) returns jsonb
language plpgsql immutable set search_path = ''
as $$
declare
  v_parts jsonb := (select jsonb_agg('P' || i order by i) from generate_series(1, p_count) i);
  v_lines jsonb;
begin
  if (select jsonb_agg(e order by e) from jsonb_array_elements(p_chart -> 'parts') e) = v_parts then
    return p_chart;
  end if;
  select coalesce(jsonb_agg(
           case when solo then
             line || jsonb_build_object('singers', jsonb_build_array('P' || ((turn - 1) % p_count + 1)), 'type', 'solo')
           else
             line || jsonb_build_object('singers', v_parts,
               'type', case when p_count = 2 and line ->> 'type' = 'duet' then 'duet' else 'group' end)
           end order by ord), '[]'::jsonb)
  into v_lines
  from (
    -- turn: how many solo lines there are up to this one.
    select line, ord, solo, count(*) filter (where solo) over (order by ord) as turn
    from jsonb_array_elements(p_chart -> 'lines') with ordinality as t(line, ord),
      lateral (select jsonb_array_length(line -> 'singers') = 1 as solo) s
  ) numbered;
  return p_chart || jsonb_build_object('parts', v_parts, 'lines', v_lines);
end
$$;

-- The chart check as before, with the caps above and each line's words checked at once.
create or replace function private.check_chart(p_chart jsonb) returns void
language plpgsql immutable set search_path = ''
as $$
declare
  v_song jsonb;
  v_parts text[];
  v_lines jsonb;
  v_line jsonb;
  v_word jsonb;
  v_path text;
  v_index integer := 0;
  v_word_index integer;
  v_duplicate_at integer;
  v_duration numeric;
  v_start numeric;
  v_end numeric;
  v_previous_start numeric := -1;
  v_floor numeric;
  v_word_start numeric;
  v_word_end numeric;
  v_singers text[];
  v_type text;
  v_id text;
  v_words_sound boolean;
begin
  if p_chart is null then
    raise exception 'Ungültiges Chart: data fehlt';
  end if;
  if octet_length(p_chart::text) > 16777216 then
    raise exception 'Chart überschreitet das Größenlimit.';
  end if;

  perform private.chart_check_keys(p_chart, 'data',
    array['schemaVersion', 'song', 'parts', 'lines', 'referencePitch']);
  if p_chart -> 'schemaVersion' <> '1'::jsonb then
    perform private.chart_shape_error('data/schemaVersion', 'muss 1 sein');
  end if;

  v_song := p_chart -> 'song';
  perform private.chart_check_keys(v_song, 'data/song',
    array['title', 'artist', 'durationMs', 'key', 'bpm', 'audioFingerprint']);
  perform private.chart_text(v_song -> 'title', 'data/song/title', 200);
  perform private.chart_text(v_song -> 'artist', 'data/song/artist', 200);
  v_duration := private.chart_number(v_song -> 'durationMs', 'data/song/durationMs', 1, 3600000, true);
  perform private.chart_text(v_song -> 'key', 'data/song/key', 30);
  perform private.chart_number(v_song -> 'bpm', 'data/song/bpm', 20, 400, false);
  if jsonb_typeof(v_song -> 'audioFingerprint') <> 'null' then
    perform private.chart_text(v_song -> 'audioFingerprint', 'data/song/audioFingerprint', 4096);
  end if;

  v_parts := private.chart_parts(p_chart -> 'parts', 'data/parts');

  perform private.chart_check_keys(p_chart -> 'referencePitch', 'data/referencePitch',
    array['hopMs', 'f0Hz']);
  perform private.chart_number(p_chart #> '{referencePitch,hopMs}', 'data/referencePitch/hopMs',
    1, 1000, false);
  if jsonb_typeof(p_chart #> '{referencePitch,f0Hz}') <> 'array'
     or jsonb_array_length(p_chart #> '{referencePitch,f0Hz}') > 3600000
     or jsonb_path_exists(p_chart,
          '$.referencePitch.f0Hz[*] ? (@.type() != "number" || @ < 0 || @ > 20000)') then
    perform private.chart_shape_error('data/referencePitch/f0Hz',
      'muss eine Liste von höchstens 3600000 Tonhöhen von 0 bis 20000 Hz sein');
  end if;

  v_lines := p_chart -> 'lines';
  if jsonb_typeof(v_lines) <> 'array' or jsonb_array_length(v_lines) > 2000 then
    perform private.chart_shape_error('data/lines', 'muss eine Liste von höchstens 2000 Zeilen sein');
  end if;
  -- Counted before any line is looked at, so an oversized chart costs little to refuse.
  if (select coalesce(sum(jsonb_array_length(e -> 'words')), 0)
      from jsonb_array_elements(v_lines) e where jsonb_typeof(e -> 'words') = 'array') > 20000 then
    perform private.chart_shape_error('data/lines', 'darf zusammen höchstens 20000 Wörter enthalten');
  end if;

  -- The first line whose id occurred before (ids are checked line by line below).
  select min(ord) - 1 into v_duplicate_at
  from (
    select ord, row_number() over (partition by e ->> 'id' order by ord) as seen
    from jsonb_array_elements(v_lines) with ordinality as t(e, ord)
    where jsonb_typeof(e -> 'id') = 'string'
  ) numbered
  where seen > 1;

  for v_line in select e from jsonb_array_elements(v_lines) e loop
    v_path := 'data/lines/' || v_index;
    perform private.chart_check_keys(v_line, v_path,
      array['id', 'startMs', 'endMs', 'text', 'words', 'singers', 'type']);
    v_id := private.chart_text(v_line -> 'id', v_path || '/id', 64);
    if v_id !~ '^[A-Za-z0-9_-]{1,64}$' then
      perform private.chart_shape_error(v_path || '/id', 'darf nur Buchstaben, Ziffern, _ und - enthalten');
    end if;
    v_start := private.chart_number(v_line -> 'startMs', v_path || '/startMs', 0, null, true);
    v_end := private.chart_number(v_line -> 'endMs', v_path || '/endMs', 1, null, true);
    perform private.chart_text(v_line -> 'text', v_path || '/text', 2000);
    v_singers := private.chart_parts(v_line -> 'singers', v_path || '/singers');
    v_type := v_line ->> 'type';
    if v_type is null or v_type not in ('solo', 'duet', 'group')
       or (v_type = 'solo' and cardinality(v_singers) <> 1)
       or (v_type = 'duet' and cardinality(v_singers) <> 2)
       or (v_type = 'group' and cardinality(v_singers) < 2) then
      perform private.chart_shape_error(v_path || '/type', 'passt nicht zu den Stimmen der Zeile');
    end if;
    if jsonb_typeof(v_line -> 'words') <> 'array' or jsonb_array_length(v_line -> 'words') > 500 then
      perform private.chart_shape_error(v_path || '/words', 'muss eine Liste von höchstens 500 Wörtern sein');
    end if;

    if v_index = v_duplicate_at then
      raise exception 'Doppelte Zeilen-ID: %', v_id;
    end if;
    if v_start >= v_end or v_end > v_duration or v_start < v_previous_start then
      raise exception 'Ungültiges Timing: %', v_id;
    end if;
    if not v_singers <@ v_parts then
      raise exception 'Unbekannter Part: %', v_id;
    end if;

    -- Whether all words of the line are sound, in one statement; only when one is not are
    -- they gone through one by one, to name the first fault.
    select coalesce(bool_and(shaped and word_start = trunc(word_start) and word_end = trunc(word_end)
                             and word_start >= greatest(coalesce(floor, v_start), 0)
                             and word_start < word_end and word_end <= v_end), true)
    into v_words_sound
    from (
      select shaped, word_start, word_end, lag(word_start) over (order by word_ord) as floor
      from (
        select word_ord, shaped,
          case when shaped then (word ->> 'startMs')::numeric end as word_start,
          case when shaped then (word ->> 'endMs')::numeric end as word_end
        from jsonb_array_elements(v_line -> 'words') with ordinality as w(word, word_ord),
          lateral (select jsonb_typeof(word) = 'object' and word ?& array['text', 'startMs', 'endMs']
                          and word - array['text', 'startMs', 'endMs'] = '{}'::jsonb
                          and jsonb_typeof(word -> 'text') = 'string' and char_length(word ->> 'text') <= 200
                          and jsonb_typeof(word -> 'startMs') = 'number' and jsonb_typeof(word -> 'endMs') = 'number'
                          as shaped) s
      ) words
    ) ordered;
    v_floor := v_start;
    v_word_index := 0;
    for v_word in select w from jsonb_array_elements(v_line -> 'words') w where not v_words_sound loop
      perform private.chart_check_keys(v_word, v_path || '/words/' || v_word_index,
        array['text', 'startMs', 'endMs']);
      perform private.chart_text(v_word -> 'text', v_path || '/words/' || v_word_index || '/text', 200);
      v_word_start := private.chart_number(v_word -> 'startMs',
        v_path || '/words/' || v_word_index || '/startMs', 0, null, true);
      v_word_end := private.chart_number(v_word -> 'endMs',
        v_path || '/words/' || v_word_index || '/endMs', 1, null, true);
      if v_word_start < v_floor or v_word_start >= v_word_end or v_word_end > v_end then
        raise exception 'Ungültiges Wort-Timing: %', v_id;
      end if;
      v_floor := v_word_start;
      v_word_index := v_word_index + 1;
    end loop;

    v_previous_start := v_start;
    v_index := v_index + 1;
  end loop;
end
$$;
