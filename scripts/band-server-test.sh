#!/usr/bin/env bash
# The band's server between two hosts: two network namespaces of this run joined by a veth
# pair (10.213.0.1/30 "server", 10.213.0.2/30 "member"; no other address is ever a target).
# The server runs the local service (sign-up only with an invitation) and its worker on its
# loopback, behind caddy with the shipped Caddyfile and a certificate for band.test from a
# test authority made for the run. The member trusts that authority and resolves band.test
# only inside a private mount namespace (a CA bundle and a hosts file bound over the system's
# files; Chromium gets an NSS database with the authority in its own HOME). From there the
# page and lyrafold-cmd use the band's server (ui/tests/bandServer/); then the server's data
# is backed up, restored into an empty folder, and the member checks everything is back.
# Needs root; without it the test is skipped with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LYRAFOLD_BUILD_DIR:-$ROOT/build}
SERVICE_MAIN=$ROOT/service/server/dist/main.js
WORKER=$BUILD/worker/lyrafold-worker
CMD=$BUILD/shell/lyrafold-cmd
NAME=band.test
SERVER_IP=10.213.0.1
MEMBER_IP=10.213.0.2

if [ "$(id -u)" != 0 ]; then
  echo "band server test: SKIPPED – network namespaces need root (run as root, as CI does)."
  exit 0
fi
for need in "$SERVICE_MAIN" "$WORKER" "$CMD" "$ROOT/ui/dist/index.html" "$ROOT/service/deploy/Caddyfile"; do
  [ -e "$need" ] || { echo "band server test: $need is missing (run scripts/setup.sh)" >&2; exit 1; }
done
for tool in caddy certutil openssl ip unshare; do
  command -v "$tool" >/dev/null || { echo "band server test: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

RUN=$$
SRV=lyrafold-srv-$RUN
MEM=lyrafold-mem-$RUN
VETH_SRV=lfs$RUN
VETH_MEM=lfm$RUN
WORK=$(mktemp -d /tmp/lyrafold-band-server.XXXXXX)
chmod 700 "$WORK"
pids=()

cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$SRV" 2>/dev/null
  ip netns del "$MEM" 2>/dev/null
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '== %s\n' "$*"; }
# Runs a command in the server's namespace, in the foreground. Background starts call
# `ip netns exec` directly: it replaces itself by the command, so $! is the command's own id
# (the subshell of a backgrounded function would hide it from the clean-up).
in_server() { ip netns exec "$SRV" "$@"; }

# Two hosts joined by one link.
ip netns add "$SRV"
ip netns add "$MEM"
ip link add "$VETH_SRV" netns "$SRV" type veth peer name "$VETH_MEM" netns "$MEM"
in_server ip link set lo up
in_server ip addr add "$SERVER_IP/30" dev "$VETH_SRV"
in_server ip link set "$VETH_SRV" up
ip netns exec "$MEM" ip link set lo up
ip netns exec "$MEM" ip addr add "$MEMBER_IP/30" dev "$VETH_MEM"
ip netns exec "$MEM" ip link set "$VETH_MEM" up

say "test certificate authority and a certificate for $NAME"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Lyrafold band test authority' \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" \
  -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$NAME" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' "$NAME" >"$WORK/server.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
  -extfile "$WORK/server.ext" -out "$WORK/server.pem" 2>/dev/null

# The member's view: band.test at the server's address, the run's authority as the only one.
printf '127.0.0.1 localhost\n%s member.test\n%s %s\n' "$MEMBER_IP" "$SERVER_IP" "$NAME" >"$WORK/hosts"
mkdir -p "$WORK/member/.pki/nssdb" "$WORK/state"
certutil -N -d "sql:$WORK/member/.pki/nssdb" --empty-password
certutil -A -d "sql:$WORK/member/.pki/nssdb" -n 'Lyrafold band test authority' -t 'C,,' -i "$WORK/ca.pem"

# The shipped Caddyfile, changed only where the test must: the name, the run's certificate,
# the bind address, no admin port, no automatic certificates. A plain-HTTP site beside it
# passes to the service as well, so that refusing plain HTTP is the clients' own doing.
caddyfile() {
  local shipped=$ROOT/service/deploy/Caddyfile
  grep -q '^band.example.org {' "$shipped" || { echo "band server test: $shipped has no site block 'band.example.org {'" >&2; exit 1; }
  {
    printf '{\n\tadmin off\n\tauto_https off\n\tstorage file_system %s\n}\n' "$WORK/caddy"
    sed "s|^band.example.org {|https://$NAME:443 {\n\tbind $SERVER_IP\n\ttls $WORK/server.pem $WORK/server.key|" "$shipped"
    printf '\nhttp://%s:80 {\n\tbind %s\n\treverse_proxy 127.0.0.1:54321\n}\n' "$NAME" "$SERVER_IP"
  } >"$WORK/Caddyfile"
}
caddyfile

# Waits until a TCP port answers inside the server namespace.
wait_port() {
  local host=$1 port=$2 what=$3
  for _ in $(seq 1 300); do
    if in_server bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "band server test: $what did not listen on $host:$port" >&2
  return 1
}

# The member's page runs at this loopback origin in the member's namespace (the test harness
# stands in for the desktop page); the service allows it as a web origin.
PAGE_PORT=55431
# The service on the server's loopback, with its public address and invite-only sign-up.
SERVICE_PID=
start_service() {
  local data=$1 log=$2
  ip netns exec "$SRV" node "$SERVICE_MAIN" --data "$data" --host 127.0.0.1 --port 54321 --public-url "https://$NAME" \
    --web-origin "http://127.0.0.1:$PAGE_PORT" --signup invite --signup-allow "gruenderin@example.test" >"$log" 2>&1 &
  SERVICE_PID=$!
  pids+=("$SERVICE_PID")
  for _ in $(seq 1 600); do
    grep -q '"anonKey"' "$log" 2>/dev/null && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.2
  done
  echo "band server test: the service did not start" >&2
  cat "$log" >&2
  return 1
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The member's side: a private mount namespace with the run's hosts file and trust store.
as_member() {
  ip netns exec "$MEM" unshare --mount --propagation private \
    sh -c 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/ssl/certs/ca-certificates.crt && shift 2 && exec "$@"' \
    sh "$WORK/hosts" "$WORK/ca.pem" \
    env HOME="$WORK/member" NODE_EXTRA_CA_CERTS="$WORK/ca.pem" LYRAFOLD_BAND_URL="https://$NAME" \
    LYRAFOLD_BAND_STATE="$WORK/state" LYRAFOLD_BAND_PAGE_PORT="$PAGE_PORT" LYRAFOLD_CMD="$CMD" "$@"
}

member_tests() {
  (cd "$ROOT/ui" && as_member node node_modules/vitest/vitest.mjs run --config tests/bandServer/vitest.config.ts "$@")
}

say "server: service, worker and caddy in namespace $SRV"
start_service "$WORK/data" "$WORK/service.log"
ip netns exec "$SRV" "$WORKER" --service http://127.0.0.1:54321 --key-file "$WORK/data/service-role.key" >"$WORK/worker.log" 2>&1 &
WORKER_PID=$!
pids+=("$WORKER_PID")
ip netns exec "$SRV" env HOME="$WORK/caddy" XDG_DATA_HOME="$WORK/caddy/data" XDG_CONFIG_HOME="$WORK/caddy/config" \
  caddy run --config "$WORK/Caddyfile" --adapter caddyfile >"$WORK/caddy.log" 2>&1 &
pids+=("$!")
wait_port "$SERVER_IP" 443 caddy || { cat "$WORK/caddy.log" >&2; exit 1; }

say "member: the page and lyrafold-cmd against https://$NAME from namespace $MEM"
member_tests tests/bandServer/member.bandserver.test.ts || { tail -n 30 "$WORK/service.log" "$WORK/worker.log" >&2; exit 1; }

say "backup, an empty server, restore"
in_server node "$SERVICE_MAIN" backup --to "$WORK/backup" --data "$WORK/data"
stop_pid "$WORKER_PID"
stop_pid "$SERVICE_PID"
in_server node "$SERVICE_MAIN" restore --from "$WORK/backup" --data "$WORK/restored"
start_service "$WORK/restored" "$WORK/service-restored.log"

say "member: everything is back"
member_tests tests/bandServer/restored.bandserver.test.ts
say "band server test passed"
