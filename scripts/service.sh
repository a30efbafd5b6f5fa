#!/usr/bin/env bash
# The local Lyrafold service: installs and builds what is missing (skipped when nothing
# changed), then runs it in the foreground until it is signalled.
#   scripts/service.sh --data <folder> [--port 54321] [--host 127.0.0.1] [--database-url postgres://…]
#   scripts/service.sh --data <folder> --print-keys
#   scripts/service.sh --prepare          (install and build only)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=$ROOT/service/server
say() { printf '== %s\n' "$*" >&2; }
hash_of() { cat "$@" 2>/dev/null | sha256sum | cut -d' ' -f1; }

lock_hash=$(hash_of "$SERVER/package-lock.json")
if [ ! -d "$SERVER/node_modules" ] || [ "$(cat "$SERVER/node_modules/.lyrafold-lock" 2>/dev/null)" != "$lock_hash" ]; then
  say "npm ci (service)"
  (cd "$SERVER" && npm ci --no-audit --no-fund --loglevel=error >&2)
  echo "$lock_hash" > "$SERVER/node_modules/.lyrafold-lock"
fi

src_hash=$( (cd "$SERVER" && find src tsconfig.json package-lock.json -type f | sort | xargs sha256sum) | sha256sum | cut -d' ' -f1)
if [ ! -f "$SERVER/dist/main.js" ] || [ "$(cat "$SERVER/dist/.lyrafold-sources" 2>/dev/null)" != "$src_hash" ]; then
  say "building the service"
  (cd "$SERVER" && npx tsc -p . >&2)
  echo "$src_hash" > "$SERVER/dist/.lyrafold-sources"
fi

if [ "${1:-}" = "--prepare" ]; then exit 0; fi
exec node "$SERVER/dist/main.js" "$@"
