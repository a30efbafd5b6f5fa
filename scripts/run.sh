#!/usr/bin/env bash
# Sets everything up and starts Lyrafold with the local service as its default service. Without
# a display it runs under Xvfb.
#   scripts/run.sh                      the local service (started unless one answers), then the app
#   scripts/run.sh --service <origin>   the app with another default service, no local one
#   scripts/run.sh --stop-service       stops the local service started here
# Closing the app leaves the local service running.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=54321
LOCAL=http://127.0.0.1:$PORT
DATA=${LYRAFOLD_SERVICE_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/app.lyrafold.desktop/service}
PIDFILE=$DATA/service.pid
LOG=$DATA/service.log

# The pid of the local service started here, if it still runs.
service_pid() {
  local pid
  pid=$(cat "$PIDFILE" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'service/server/dist/main.js' && echo "$pid"
}

# Whether a Lyrafold service answers on the port with its own configuration document.
service_answers() {
  node -e '
    fetch(process.argv[1] + "/app-config.json", { signal: AbortSignal.timeout(2000) })
      .then((r) => r.json()).then((d) => process.exit(d.url === process.argv[1] ? 0 : 1), () => process.exit(1));
  ' "$LOCAL"
}

if [ "${1:-}" = "--stop-service" ]; then
  if pid=$(service_pid); then
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then echo "The local service ($pid) did not stop." >&2; exit 1; fi
    rm -f "$PIDFILE"
    echo "Local service stopped."
  else
    echo "No local service started by scripts/run.sh is running."
  fi
  exit 0
fi

scripts/setup.sh
BUILD=${LYRAFOLD_BUILD_DIR:-$ROOT/build}

args=("$@")
if [[ " $* " != *" --service"* ]]; then
  if ! service_answers; then
    mkdir -p -m 700 "$DATA"
    echo "Starting the local service ($LOCAL, data in $DATA, log in $LOG)."
    # Its own session, so it outlives this script and the app; the pid is the node process.
    setsid bash -c 'echo $$ >"$1"; exec "$2/scripts/service.sh" --data "$3" --port "$4"' _ \
      "$PIDFILE" "$ROOT" "$DATA" "$PORT" </dev/null >"$LOG" 2>&1 &
    for _ in $(seq 600); do
      grep -q '^{"url"' "$LOG" 2>/dev/null && break
      if ! kill -0 "$!" 2>/dev/null; then cat "$LOG" >&2; echo "The local service did not start." >&2; exit 1; fi
      sleep 0.2
    done
    grep -q '^{"url"' "$LOG" || { cat "$LOG" >&2; echo "The local service did not get ready in time." >&2; exit 1; }
  fi
  args=(--service "$LOCAL" "${args[@]}")
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Lyrafold under Xvfb (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$BUILD/shell/lyrafold" "${args[@]}"
fi
exec "$BUILD/shell/lyrafold" "${args[@]}"
