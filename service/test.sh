#!/usr/bin/env bash
# Runs the database tests on a throw-away PostgreSQL 15 server: starts it in a temporary folder
# (unix socket only), applies the platform script and the migrations in order, runs every pgTAP
# file under supabase/tests with pg_prove and stops the server on every way out.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
DB=lyrafold

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lyrafold-db.XXXXXX")
DATA=$WORK/data
# The server refuses to run as root; CI runs as root, so the server runs as the postgres user.
if [ "$(id -u)" = 0 ]; then
  chown postgres: "$WORK"
  as_server() { runuser -u postgres -- "$@"; }
else
  as_server() { "$@"; }
fi

stop() {
  if [ -f "$DATA/postmaster.pid" ]; then
    as_server "$PGBIN/pg_ctl" -D "$DATA" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap stop EXIT
trap 'exit 130' INT TERM

as_server "$PGBIN/initdb" -D "$DATA" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$WORK/initdb.log" 2>&1 \
  || { cat "$WORK/initdb.log" >&2; exit 1; }
as_server "$PGBIN/pg_ctl" -D "$DATA" -l "$WORK/server.log" -w -t 30 start -o \
  "-c listen_addresses='' -c unix_socket_directories='$WORK' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c wal_level=logical" \
  >/dev/null || { cat "$WORK/server.log" >&2; exit 1; }

export PGHOST=$WORK PGUSER=postgres PGDATABASE=$DB
psql_run() { "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }

psql_run -d postgres -c "create database $DB"
psql_run -f "$HERE/platform/supabase_platform.sql"
for migration in "$HERE"/supabase/migrations/*.sql; do
  psql_run -f "$migration" || { echo "migration failed: $(basename "$migration")" >&2; exit 1; }
done
# pgTAP lives beside the app in its own schema, as on a hosted project.
psql_run -c "create schema if not exists extensions" \
  -c "create extension if not exists pgtap with schema extensions" \
  -c "create extension if not exists dblink with schema extensions" \
  -c "grant usage on schema extensions to anon, authenticated, service_role" \
  -c "alter database $DB set search_path = \"\$user\", public, extensions"

mapfile -t tests < <(find "$HERE/supabase/tests" -maxdepth 1 -name '*.sql' | sort)
pg_prove --psql-bin "$PGBIN/psql" -d "$DB" "${tests[@]}"
