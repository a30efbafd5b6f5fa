#!/usr/bin/env bash
# The clean-machine check of the packages in dist/ (made by scripts/package.sh), as root:
#  1. mmdebstrap makes a clean Debian 12 root from this machine's Debian mirror (the
#     Debian entries of /etc/apt/sources.list*, nothing else);
#  2. apt-get installs both packages there, every dependency from Debian; their installed
#     sizes are printed;
#  3. inside the root, in a network namespace of its own (packaging/check/inside.sh): the
#     service starts with its embedded database and answers /app-config.json, the worker
#     finishes a song job, the app under Xvfb shows the sign-in page (test tools xvfb,
#     webkit2gtk-driver and systemd are installed beside the packages for this), systemd reads
#     the units without a remark, and the app's cold start is timed against the build
#     tree's program (bench/packages/installed_start.mjs);
#  4. remove keeps only the settings and the service's data; purge leaves nothing.
#   scripts/package-check.sh [--keep]     (--keep: leave the root in /var/tmp for a look)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LYRAFOLD_BUILD_DIR:-$ROOT/build}
say() { printf '\n== %s (%d s)\n' "$*" "$((SECONDS - started))"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
started=$SECONDS
keep=false
[ "${1:-}" = --keep ] && keep=true

[ "$(id -u)" = 0 ] || fail "run as root (mmdebstrap, chroot)"
shopt -s nullglob
debs=(dist/lyrafold_*_amd64.deb dist/lyrafold-service_*_amd64.deb)
[ ${#debs[@]} = 2 ] || fail "expected one lyrafold and one lyrafold-service package in dist/ (scripts/package.sh)"
[ -x "$BUILD/shell/lyrafold" ] || fail "no $BUILD/shell/lyrafold (scripts/setup.sh)"

WORK=$(mktemp -d /var/tmp/lyrafold-check.XXXXXX)
R=$WORK/root
cleanup() {
  if $keep; then echo "the root stays in $R"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# Commands in the root: own mount namespace with /proc and /dev, so nothing stays mounted.
in_root() {
  unshare --mount --propagation private -- sh -c \
    'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' "$R" "$@"
}
# What is on the root's disk, without the package manager's own records and caches.
files_of_root() {
  (cd "$R" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./run -o -path ./tmp \
    -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./home \
    -o -path ./root \) -prune -o -print | sed 's/^\.//' | sort)
}

say "a clean Debian 12 root"
# The Debian entries of this machine's sources, deb822 or one-line.
sources=$(python3 - <<'EOF'
import glob, re
out = []
for path in sorted(glob.glob('/etc/apt/sources.list') + glob.glob('/etc/apt/sources.list.d/*.list')):
    for line in open(path):
        if re.match(r'\s*deb\s', line) and 'bookworm' in line and '/debian' in line:
            out.append(line.strip())
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    for stanza in open(path).read().split('\n\n'):
        fields = dict(re.findall(r'^([\w-]+):\s*(.*)$', stanza, re.M))
        if fields.get('Types', '').split()[:1] == ['deb'] and '/debian' in fields.get('URIs', '') \
                and 'bookworm' in fields.get('Suites', '') and 'debian-archive-keyring' in fields.get('Signed-By', 'debian-archive-keyring'):
            for uri in fields['URIs'].split():
                for suite in fields['Suites'].split():
                    out.append(f"deb {uri} {suite} {fields.get('Components', 'main')}")
print('\n'.join(out))
EOF
)
[ -n "$sources" ] || fail "no Debian 12 entry in /etc/apt/sources.list*"
printf '%s\n' "$sources"
mmdebstrap --quiet --variant=apt bookworm "$R" - <<<"$sources"
cp /etc/resolv.conf "$R/etc/resolv.conf"
files_of_root >"$WORK/clean.txt"

say "apt-get install ./lyrafold_*.deb ./lyrafold-service_*.deb"
mkdir -p "$R/tmp/debs"
cp "${debs[@]}" "$R/tmp/debs/"
in_root apt-get update -q >"$WORK/update.log" 2>&1 || { cat "$WORK/update.log"; fail "apt-get update"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  /tmp/debs/"$(basename "${debs[0]}")" /tmp/debs/"$(basename "${debs[1]}")" >"$WORK/install.log" 2>&1 ||
  { tail -40 "$WORK/install.log"; fail "apt-get install"; }
grep -E '^[0-9]+ upgraded|^Need to get|^After this operation' "$WORK/install.log" || true
echo "installed sizes:"
in_root dpkg-query -W -f '  ${Package} ${Version}: ${Installed-Size} KiB\n' lyrafold lyrafold-service
in_root dpkg-query -W -f '${Package} ${Installed-Size}\n' lyrafold lyrafold-service |
  awk '{printf "{\"figure\":\"installed size\",\"package\":\"%s\",\"kib\":%d}\n", $1, $2}'

say "test tools beside the packages (xvfb, webkit2gtk-driver, systemd for checking the units)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends xvfb webkit2gtk-driver systemd \
  >"$WORK/tools.log" 2>&1 || { tail -40 "$WORK/tools.log"; fail "installing the test tools"; }

say "the installed programs"
mkdir -p "$R/tmp/check"
cp packaging/check/inside.sh packaging/check/song_job.mjs bench/packages/installed_start.mjs "$R/tmp/check/"
cp "$BUILD/shell/lyrafold" "$R/tmp/check/lyrafold-build"
# A network namespace of its own: loopback, and a pair of virtual interfaces with a default
# route that leads nowhere, so the page sees a network (and does not show itself offline);
# every process started inside ends with it.
unshare --net --pid --fork --kill-child --mount --propagation private -- sh -c \
  'ip link set lo up && ip link add lf0 type veth peer name lf1 && ip addr add 10.254.0.1/24 dev lf0 &&
   ip link set lf0 up && ip link set lf1 up && ip route add default via 10.254.0.2 dev lf0 && mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin BENCH_ROUNDS="${BENCH_ROUNDS:-9}" bash /tmp/check/inside.sh' \
  "$R" || { for log in "$R"/tmp/check/out/*.log; do echo "--- ${log##*/}"; tail -20 "$log"; done; fail "the installed programs"; }
mkdir -p "$BUILD/package-check"
cp "$R"/tmp/check/out/* "$BUILD/package-check/"
echo "screenshot of the installed app: ${BUILD#"$ROOT"/}/package-check/main-window.png"

# New files not owned by any package, apart from the user's data in /home.
leftovers() {
  # Files of the installed packages (a removed package's kept settings do not count), under
  # both names where /bin, /sbin and /lib are links into /usr.
  in_root sh -c 'dpkg-query -W -f "\${db:Status-Abbrev} \${Package}\n" | awk "\$1 == \"ii\" {print \$2}" |
    xargs dpkg-query -L 2>/dev/null' | sed -E 's#^/(bin|sbin|lib|lib64)(/|$)#/usr/\1\2#' | sort -u >"$WORK/owned.txt"
  files_of_root | comm -23 - "$WORK/clean.txt" | comm -23 - "$WORK/owned.txt"
}

# What of the packages is left, and how many files other packages' triggers made (caches).
show_left() {
  grep -i lyrafold <<<"$1" | grep -v '^/var/lib/lyrafold/' | sed 's/^/  left: /' || true
  echo "  left: $(grep -c '^/var/lib/lyrafold/' <<<"$1" || true) files and folders in /var/lib/lyrafold"
  echo "  ($(grep -vic lyrafold <<<"$1" || true) files made by other packages' triggers, not named after Lyrafold)"
}

say "apt-get remove: the settings and the service's data stay, nothing else of the packages"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q lyrafold lyrafold-service >"$WORK/remove.log" 2>&1 ||
  { tail -20 "$WORK/remove.log"; fail "apt-get remove"; }
left=$(leftovers)
show_left "$left"
grep -qx /etc/lyrafold/service.env <<<"$left" || fail "remove took /etc/lyrafold/service.env"
grep -qx /var/lib/lyrafold <<<"$left" || fail "remove took /var/lib/lyrafold"
if unexpected=$(grep -i lyrafold <<<"$left" | grep -Ev '^(/etc/lyrafold|/var/lib/lyrafold)(/|$)'); then
  fail "remove left $unexpected"
fi

say "apt-get purge: nothing of the packages stays"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q lyrafold-service >"$WORK/purge.log" 2>&1 ||
  { tail -20 "$WORK/purge.log"; fail "apt-get purge"; }
left=$(leftovers)
show_left "$left"
if unexpected=$(grep -i lyrafold <<<"$left"); then fail "purge left $unexpected"; fi

say "the clean-machine check passed"
