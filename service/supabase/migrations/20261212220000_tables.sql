-- Bands, songs, sessions, takes and mixes, readable by the members of a band.
-- Rows change only through the procedures (security definer), except that a signed-in user may
-- found a band by inserting into groups; that also makes them its first member.

create schema if not exists private;
grant usage on schema private to authenticated, service_role;

-- Bands -------------------------------------------------------------------------------------

create table public.groups (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  constraint groups_name_length check (char_length(name) between 1 and 100)
);

create table public.group_members (
  group_id uuid not null references public.groups (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  joined_at timestamptz not null default now(),
  primary key (group_id, user_id)
);
create index group_members_user on public.group_members (user_id);

-- One open invite per band; creating a new one replaces it.
create table public.group_invites (
  group_id uuid primary key references public.groups (id) on delete cascade,
  token uuid not null unique default gen_random_uuid(),
  created_by uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  expires_at timestamptz not null default now() + interval '7 days'
);

-- Songs and their processing ----------------------------------------------------------------

create table public.songs (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.groups (id) on delete cascade,
  title text not null check (char_length(title) between 1 and 200),
  artist text not null default '' check (char_length(artist) <= 200),
  duration_ms integer check (duration_ms > 0),
  status text not null default 'uploaded'
    check (status in ('uploaded', 'processing', 'ready', 'failed')),
  upload_complete boolean not null default false,
  uploaded_by uuid references auth.users (id) on delete set null,
  original_path text not null unique,
  error_message text,
  chart_path text,
  chart_version integer check (chart_version >= 1),
  instrumental_path text,
  vocals_path text,
  created_at timestamptz not null default now(),
  -- What the upload was registered with; the same band and digest name the same song.
  digest text not null check (digest ~ '^[0-9a-f]{64}$'),
  extension text not null check (extension in ('mp3', 'wav', 'flac', 'm4a')),
  size_bytes bigint not null check (size_bytes between 1 and 262144000),
  language text not null,
  unique (group_id, digest)
);
create index songs_group on public.songs (group_id, created_at desc);

-- Every saved chart of a song: version 1 is the generated one, edits count up from there.
create table public.chart_versions (
  song_id uuid not null references public.songs (id) on delete cascade,
  version integer not null check (version >= 1),
  chart jsonb not null,
  created_by uuid references auth.users (id) on delete set null,
  created_at timestamptz not null default now(),
  primary key (song_id, version)
);

-- The newest edited chart of a song, as the editor opens it.
create table public.chart_edits (
  song_id uuid primary key references public.songs (id) on delete cascade,
  chart jsonb not null,
  version integer not null check (version >= 1)
);

-- Sessions ----------------------------------------------------------------------------------

create table public.sessions (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.groups (id) on delete cascade,
  song_id uuid not null references public.songs (id) on delete cascade,
  host_id uuid references auth.users (id) on delete set null,
  title text not null,
  artist text not null default '',
  player_count integer not null check (player_count between 2 and 8),
  status text not null default 'lobby'
    check (status in ('lobby', 'recording', 'mixing', 'done', 'cancelled')),
  assignment_version integer not null default 0,
  mix_job_id uuid,
  reveal_at timestamptz,
  created_at timestamptz not null default now()
);
create index sessions_group on public.sessions (group_id, created_at desc);

create table public.session_players (
  session_id uuid not null references public.sessions (id) on delete cascade,
  group_id uuid not null references public.groups (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  part text not null check (part ~ '^P[1-8]$'),
  display_name text not null check (char_length(display_name) between 1 and 40),
  ready boolean not null default false,
  finished boolean not null default false,
  reveal_ready boolean not null default false,
  latency_ms double precision,
  joined_at timestamptz not null default now(),
  primary key (session_id, user_id),
  -- Deferred so that two players can swap parts inside one procedure.
  constraint session_players_one_per_part unique (session_id, part) deferrable initially deferred
);
create index session_players_group on public.session_players (group_id);

-- The session's own copy of the chart, fixed when the session is created.
create table public.session_charts (
  session_id uuid primary key references public.sessions (id) on delete cascade,
  chart jsonb not null,
  source_version integer not null
);

-- Work for the processing service: preparing a song, mixing a session.
create table public.jobs (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.groups (id) on delete cascade,
  -- A song job names its song, a mix job its session; the library takes a job naming a song
  -- for that song's processing, so a mix job leaves song_id empty.
  song_id uuid references public.songs (id) on delete cascade,
  session_id uuid references public.sessions (id) on delete cascade,
  status text not null default 'queued' check (status in ('queued', 'running', 'failed')),
  progress integer not null default 0 check (progress between 0 and 100),
  error_message text,
  created_at timestamptz not null default clock_timestamp(),
  kind text not null check (kind in ('song', 'mix')),
  settings jsonb not null default '{}'::jsonb,
  started_at timestamptz,
  updated_at timestamptz not null default now(),
  check ((kind = 'mix') = (session_id is not null)),
  check ((kind = 'song') = (song_id is not null))
);
create index jobs_group on public.jobs (group_id, created_at desc);
create index jobs_session on public.jobs (session_id);
create index jobs_queue on public.jobs (created_at, id) where status in ('queued', 'running');

alter table public.sessions
  add constraint sessions_mix_job foreign key (mix_job_id) references public.jobs (id) on delete set null;

create table public.takes (
  id uuid primary key,
  group_id uuid not null references public.groups (id) on delete cascade,
  session_id uuid not null references public.sessions (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  line_id text not null,
  storage_path text not null unique,
  selected boolean not null default false,
  upload_complete boolean not null default false,
  attempt integer not null check (attempt >= 1),
  samples bigint not null check (samples >= 1),
  start_sample bigint not null,
  latency_samples bigint not null,
  size_bytes bigint not null,
  created_at timestamptz not null default now()
);
create index takes_session_user on public.takes (session_id, user_id, line_id);
create index takes_group on public.takes (group_id);
create unique index takes_one_selected on public.takes (session_id, user_id, line_id) where selected;

create table public.mixes (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.groups (id) on delete cascade,
  session_id uuid not null references public.sessions (id) on delete cascade,
  title text not null,
  artist text not null default '',
  duration_ms integer not null check (duration_ms > 0),
  wav_path text not null,
  mp3_path text not null,
  created_at timestamptz not null default now(),
  credits jsonb not null default '{}'::jsonb
);
create index mixes_group on public.mixes (group_id, created_at desc);
create index mixes_session on public.mixes (session_id, created_at desc);

-- Membership checks used by the policies. Security definer so that a policy on one table does
-- not recurse through the policies of group_members.
create function private.is_member(p_group uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.group_members m
    where m.group_id = p_group and m.user_id = auth.uid()
  )
$$;

-- The same for the first folder of an object name, which is the band's id.
create function private.is_member_text(p_group text) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.group_members m
    where m.group_id::text = p_group and m.user_id = auth.uid()
  )
$$;

create function private.can_see_song(p_song uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.songs s
    join public.group_members m on m.group_id = s.group_id
    where s.id = p_song and m.user_id = auth.uid()
  )
$$;

create function private.can_see_session(p_session uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.sessions s
    join public.group_members m on m.group_id = s.group_id
    where s.id = p_session and m.user_id = auth.uid()
  )
$$;

-- Founding a band: the name is trimmed and checked, the founder becomes its first member.
create function private.groups_before_insert() returns trigger
language plpgsql set search_path = ''
as $$
begin
  new.name := btrim(coalesce(new.name, ''));
  if char_length(new.name) not between 1 and 100 then
    raise exception 'Bitte einen Bandnamen mit 1 bis 100 Zeichen angeben.';
  end if;
  new.created_at := now();
  return new;
end
$$;

create function private.groups_after_insert() returns trigger
language plpgsql security definer set search_path = ''
as $$
begin
  insert into public.group_members (group_id, user_id) values (new.id, new.owner_id);
  return null;
end
$$;

create trigger groups_before_insert before insert on public.groups
  for each row execute function private.groups_before_insert();
create trigger groups_after_insert after insert on public.groups
  for each row execute function private.groups_after_insert();

-- Row-level security --------------------------------------------------------------------------

alter table public.groups enable row level security;
alter table public.group_members enable row level security;
alter table public.group_invites enable row level security;
alter table public.songs enable row level security;
alter table public.chart_versions enable row level security;
alter table public.chart_edits enable row level security;
alter table public.sessions enable row level security;
alter table public.session_players enable row level security;
alter table public.session_charts enable row level security;
alter table public.jobs enable row level security;
alter table public.takes enable row level security;
alter table public.mixes enable row level security;

-- The owner may read the band before the membership row exists (insert ... returning).
create policy "members read their bands" on public.groups
  for select to authenticated using (owner_id = auth.uid() or private.is_member(id));
create policy "signed-in users found bands" on public.groups
  for insert to authenticated with check (owner_id = auth.uid());

create policy "members read their band's members" on public.group_members
  for select to authenticated using (private.is_member(group_id));
-- Only the owner invites, so only the owner who created the invite reads its token.
create policy "owners read their band's invite" on public.group_invites
  for select to authenticated using (created_by = auth.uid() and private.is_member(group_id));
create policy "members read songs" on public.songs
  for select to authenticated using (private.is_member(group_id));
create policy "members read chart versions" on public.chart_versions
  for select to authenticated using (private.can_see_song(song_id));
create policy "members read edited charts" on public.chart_edits
  for select to authenticated using (private.can_see_song(song_id));
create policy "members read sessions" on public.sessions
  for select to authenticated using (private.is_member(group_id));
create policy "members read players" on public.session_players
  for select to authenticated using (private.is_member(group_id));
create policy "members read session charts" on public.session_charts
  for select to authenticated using (private.can_see_session(session_id));
create policy "members read jobs" on public.jobs
  for select to authenticated using (private.is_member(group_id));
create policy "members read takes" on public.takes
  for select to authenticated using (private.is_member(group_id));
create policy "members read mixes" on public.mixes
  for select to authenticated using (private.is_member(group_id));

-- Privileges: reading for signed-in users (rows filtered above), founding bands, nothing for
-- anonymous callers. The processing service works with service_role.
revoke all on all tables in schema public from anon, authenticated;
grant select on all tables in schema public to authenticated;
grant insert (id, name, owner_id) on public.groups to authenticated;
grant all on all tables in schema public to service_role;

revoke all on function private.is_member(uuid), private.is_member_text(text),
  private.can_see_song(uuid), private.can_see_session(uuid) from public;
grant execute on function private.is_member(uuid), private.is_member_text(text),
  private.can_see_song(uuid), private.can_see_session(uuid) to authenticated, service_role;
revoke all on function private.groups_before_insert(), private.groups_after_insert() from public;

-- Change feed: the tables the pages follow. Full row images let the feed filter updates and
-- deletions by group_id and session_id.
alter table public.songs replica identity full;
alter table public.jobs replica identity full;
alter table public.sessions replica identity full;
alter table public.session_players replica identity full;
alter table public.takes replica identity full;
alter table public.mixes replica identity full;
alter publication supabase_realtime add table
  public.songs, public.jobs, public.sessions, public.session_players, public.takes, public.mixes;
