-- What the local service keeps about accounts beyond auth.users: password hashes, sign-in
-- sessions and their refresh tokens. A schema of its own that no API role can reach, so it
-- changes nothing that the migrations give a hosted project.
create schema if not exists local_auth;
revoke all on schema local_auth from public;

create table if not exists local_auth.accounts (
  user_id uuid primary key references auth.users (id) on delete cascade,
  email text not null unique,
  password_hash text not null,
  email_confirmed_at timestamptz,
  confirmation_token text unique,
  last_sign_in_at timestamptz,
  updated_at timestamptz not null default now()
);

create table if not exists local_auth.sessions (
  id uuid primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now()
);
create index if not exists sessions_user on local_auth.sessions (user_id);

-- Each refresh hands out a new token and marks the old one used; using a used token again ends
-- the whole sign-in session (it was copied).
create table if not exists local_auth.refresh_tokens (
  token_hash text primary key,
  session_id uuid not null references local_auth.sessions (id) on delete cascade,
  used boolean not null default false,
  created_at timestamptz not null default now()
);
create index if not exists refresh_tokens_session on local_auth.refresh_tokens (session_id);
