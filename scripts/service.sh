#!/usr/bin/env bash
# The local Lyrafold service: installs and builds what is missing (skipped when nothing
# changed), then runs it in the foreground until it is signalled, with processing workers
# beside it (one by default) that stop with it.
#   scripts/service.sh --data <folder> [--port 54321] [--host 127.0.0.1] [--database-url postgres://…] [--confirm-email]
#                      [--workers N]      (0: no worker; the native build must hold lyrafold-worker)
#   scripts/service.sh --data <folder> --print-keys
#   scripts/service.sh backup --to <folder> --data <folder> [--database-url …]   (and restore --from)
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
# Sub-commands run alone, without workers.
case ${1:-} in backup|restore) exec node "$SERVER/dist/main.js" "$@" ;; esac

workers=1
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --workers)
      [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "--workers expects a number" >&2; exit 2; }
      workers=$2; shift 2 ;;
    --print-keys) workers=0; args+=("$1"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ "$workers" -eq 0 ]; then exec node "$SERVER/dist/main.js" "${args[@]}"; fi

WORKER=${LYRAFOLD_BUILD_DIR:-$ROOT/build}/worker/lyrafold-worker
if [ ! -x "$WORKER" ]; then
  say "no $WORKER (run scripts/setup.sh): the service runs without a worker"
  exec node "$SERVER/dist/main.js" "${args[@]}"
fi

# The service prints one JSON line when ready: its address, the public key and the owner-only
# file in its data folder that holds the service-role key; the workers get the address and that
# file. No key is ever an argument of a process (arguments are visible to every user).
private=$(mktemp -d)
mkfifo "$private/ready"
pids=()
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [ -n "${service:-}" ] && kill -TERM "$service" 2>/dev/null
  wait
  rm -rf "$private"
}
trap stop EXIT
trap 'stop; exit 0' INT TERM
node "$SERVER/dist/main.js" "${args[@]}" >"$private/ready" &
service=$!
exec 3<"$private/ready"
if ! read -r line <&3; then wait "$service"; exit $?; fi
printf '%s\n' "$line"
cat <&3 &
pids+=($!)
field() { printf '%s' "$line" | node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(0, "utf8"))[process.argv[1]]))' "$1"; }
url=$(field url)
key_file=$(field serviceRoleKeyFile)
for _ in $(seq "$workers"); do
  "$WORKER" --service "$url" --key-file "$key_file" &
  pids+=($!)
done
say "$workers worker(s) beside the service at $url"
wait "$service"
