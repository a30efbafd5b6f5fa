-- The structural check of a chart document before it is stored: the shape of every object,
-- then ids, timing order, singers within the chart's parts and the size. It raises the first
-- problem found, in the words the chart editor uses for the same problems.

create function private.chart_shape_error(p_path text, p_problem text) returns void
language plpgsql immutable set search_path = ''
as $$
begin
  raise exception 'Ungültiges Chart: % %', p_path, p_problem;
end
$$;

-- Checks that p_value is an object with exactly the keys p_keys.
create function private.chart_check_keys(p_value jsonb, p_path text, p_keys text[]) returns void
language plpgsql immutable set search_path = ''
as $$
declare
  v_key text;
begin
  if jsonb_typeof(p_value) is distinct from 'object' then
    perform private.chart_shape_error(p_path, 'muss ein Objekt sein');
  end if;
  foreach v_key in array p_keys loop
    if not p_value ? v_key then
      perform private.chart_shape_error(p_path, 'braucht das Feld ' || v_key);
    end if;
  end loop;
  for v_key in select k from jsonb_object_keys(p_value) k loop
    if v_key <> all (p_keys) then
      perform private.chart_shape_error(p_path, 'hat das unbekannte Feld ' || v_key);
    end if;
  end loop;
end
$$;

create function private.chart_number(p_value jsonb, p_path text, p_min numeric, p_max numeric,
                                      p_integer boolean) returns numeric
language plpgsql immutable set search_path = ''
as $$
declare
  v_number numeric;
begin
  if jsonb_typeof(p_value) is distinct from 'number' then
    perform private.chart_shape_error(p_path, 'muss eine Zahl sein');
  end if;
  v_number := p_value::text::numeric;
  if p_integer and v_number <> trunc(v_number) then
    perform private.chart_shape_error(p_path, 'muss eine ganze Zahl sein');
  end if;
  if (p_min is not null and v_number < p_min) or (p_max is not null and v_number > p_max) then
    perform private.chart_shape_error(p_path, 'liegt außerhalb des erlaubten Bereichs');
  end if;
  return v_number;
end
$$;

create function private.chart_text(p_value jsonb, p_path text, p_max integer) returns text
language plpgsql immutable set search_path = ''
as $$
begin
  if jsonb_typeof(p_value) is distinct from 'string' then
    perform private.chart_shape_error(p_path, 'muss ein Text sein');
  end if;
  if char_length(p_value #>> '{}') > p_max then
    perform private.chart_shape_error(p_path, 'ist zu lang');
  end if;
  return p_value #>> '{}';
end
$$;

-- Checks p_value is an array of distinct part names P1..P8, 1 to 8 long; returns them.
create function private.chart_parts(p_value jsonb, p_path text) returns text[]
language plpgsql immutable set search_path = ''
as $$
declare
  v_parts text[];
begin
  if jsonb_typeof(p_value) is distinct from 'array' then
    perform private.chart_shape_error(p_path, 'muss eine Liste sein');
  end if;
  if jsonb_array_length(p_value) not between 1 and 8 then
    perform private.chart_shape_error(p_path, 'muss 1 bis 8 Parts nennen');
  end if;
  if exists (select 1 from jsonb_array_elements(p_value) e
             where jsonb_typeof(e) <> 'string' or (e #>> '{}') !~ '^P[1-8]$') then
    perform private.chart_shape_error(p_path, 'darf nur P1 bis P8 enthalten');
  end if;
  select array_agg(e #>> '{}') into v_parts from jsonb_array_elements(p_value) e;
  if (select count(distinct p) from unnest(v_parts) p) <> cardinality(v_parts) then
    perform private.chart_shape_error(p_path, 'enthält einen Part doppelt');
  end if;
  return v_parts;
end
$$;

create function private.check_chart(p_chart jsonb) returns void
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
  if jsonb_typeof(v_lines) <> 'array' or jsonb_array_length(v_lines) > 10000 then
    perform private.chart_shape_error('data/lines', 'muss eine Liste von höchstens 10000 Zeilen sein');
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

    v_floor := v_start;
    v_word_index := 0;
    for v_word in select w from jsonb_array_elements(v_line -> 'words') w loop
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

revoke all on function private.chart_shape_error(text, text), private.chart_check_keys(jsonb, text, text[]),
  private.chart_number(jsonb, text, numeric, numeric, boolean), private.chart_text(jsonb, text, integer),
  private.chart_parts(jsonb, text), private.check_chart(jsonb) from public;
