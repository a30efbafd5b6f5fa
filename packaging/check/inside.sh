#!/bin/bash
# Run by scripts/package-check.sh inside the clean root, in a network namespace of its own
# (loopback only): the installed service with its embedded database, the installed worker on
# a song, the installed app under Xvfb showing the sign-in page, and its start time against
# the build tree's program.
set -euo pipefail
CHECK=/tmp/check
OUT=$CHECK/out
NODE=/usr/lib/lyrafold-service/node/bin/node
PORT=54321
URL=http://127.0.0.1:$PORT
say() { printf '== %s\n' "$*"; }
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
mkdir -p "$OUT"

say "lyrafold --version (no display)"
env -u DISPLAY lyrafold --version

say "the systemd units as systemd reads them"
# An unknown setting is only a warning to systemd: any remark fails the check.
remarks=$(systemd-analyze verify --man=no /lib/systemd/system/lyrafold-service.service \
  /lib/systemd/system/lyrafold-worker@.service 2>&1) || { echo "$remarks" >&2; exit 1; }
[ -z "$remarks" ] || { echo "$remarks" >&2; exit 1; }
echo "lyrafold-service.service and lyrafold-worker@.service verified"

say "no Node.js on the path: the service runs on its own runtime"
if command -v node >/dev/null || command -v nodejs >/dev/null; then
  echo "a Node.js is installed: $(command -v node nodejs)" >&2
  exit 1
fi
"$NODE" --version

say "the service, as its unit runs it (user lyrafold, settings from /etc/lyrafold/service.env)"
stat -c '%n %U:%G %a' /etc/lyrafold/service.env
# What the unit's StateDirectory= makes.
install -d -o lyrafold -g lyrafold -m 0700 /var/lib/lyrafold
private=$(mktemp -d)
runuser -u lyrafold -- env -i PATH=/usr/bin:/bin sh -c \
  'set -a; . /etc/lyrafold/service.env; set +a; exec lyrafold-service --data /var/lib/lyrafold' \
  >"$private/ready" 2>"$OUT/service.log" &
pids+=($!)
for _ in $(seq 600); do
  [ -s "$private/ready" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$OUT/service.log" >&2; exit 1; }
  sleep 0.2
done
[ -s "$private/ready" ] || { echo "the service did not get ready in two minutes" >&2; cat "$OUT/service.log" >&2; exit 1; }
config=$("$NODE" -e '
  fetch(process.argv[1] + "/app-config.json").then(async (r) => {
    const body = await r.json();
    if (!r.ok || typeof body.url !== "string" || typeof body.key !== "string") throw new Error(`${r.status} ${JSON.stringify(body)}`);
    console.log(JSON.stringify({ url: body.url, key: body.key.slice(0, 12) + "…" }));
  })' "$URL")
echo "GET /app-config.json: $config"

say "the worker, as its unit runs it"
key=/var/lib/lyrafold/service-role.key
[ -s "$key" ] || { echo "the service wrote no $key" >&2; exit 1; }
# The ready line names the key's file and holds no key.
if grep -qF "$(cat "$key")" "$private/ready" "$OUT/service.log"; then echo "the service printed its service-role key" >&2; exit 1; fi
runuser -u lyrafold -- lyrafold-worker --service "$URL" --key-file "$key" 2>"$OUT/worker.log" &
pids+=($!)
"$NODE" "$CHECK/song_job.mjs" "$URL" "$private/ready"

say "the app under Xvfb shows the sign-in page; cold starts against the build tree's program"
adduser --disabled-password --gecos '' --quiet singer
Xvfb :7 -screen 0 1600x1000x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X7 ] && break; sleep 0.1; done
runuser -u singer -- env -i PATH=/usr/bin:/bin HOME=/home/singer DISPLAY=:7 \
  WebKitWebDriver --port=4444 >"$OUT/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$NODE" -e 'fetch("http://127.0.0.1:4444/status").then(() => {}, () => process.exit(1))' && break; sleep 0.1; done
"$NODE" "$CHECK/installed_start.mjs" --driver http://127.0.0.1:4444 --service "$URL" --rounds "${BENCH_ROUNDS:-9}" \
  --screenshot "$OUT/main-window.png" installed=/usr/bin/lyrafold build-tree="$CHECK/lyrafold-build" | tee "$OUT/figures.jsonl"
rm -rf "$private"
