#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine (as root): Debian packages, the UI's npm
# packages, the UI build, the local service and the native build. Every step is skipped
# when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LYRAFOLD_BUILD_DIR:-$ROOT/build}
say() { printf '== %s\n' "$*"; }

# 1. Debian packages that are not installed yet.
mapfile -t wanted < <(grep -Ev '^\s*(#|$)' scripts/apt-packages.txt)
missing=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null | awk '$2 != "ii" {print $1}' || true)
installed=$(dpkg-query -W -f='${Package}\n' "${wanted[@]}" 2>/dev/null || true)
for p in "${wanted[@]}"; do grep -qx "$p" <<<"$installed" || missing="$missing $p"; done
missing=$(echo $missing)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing="$missing nodejs npm"; fi
if [ -n "$missing" ]; then
  say "installing Debian packages: $missing"
  [ "$(id -u)" = 0 ] || { echo "Run as root to install packages: $missing" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q $missing
fi

# 2. The UI's npm packages, from the committed lock.
hash_of() { cat "$@" 2>/dev/null | sha256sum | cut -d' ' -f1; }
if [ -f ui/package-lock.json ]; then
  lock_hash=$(hash_of ui/package-lock.json)
  if [ ! -d ui/node_modules ] || [ "$(cat ui/node_modules/.lyrafold-lock 2>/dev/null)" != "$lock_hash" ]; then
    say "npm ci"
    (cd ui && npm ci --no-audit --no-fund)
    echo "$lock_hash" > ui/node_modules/.lyrafold-lock
  fi

  # 3. The UI build, redone only when its sources changed.
  ui_hash=$( (cd ui && git ls-files -co --exclude-standard -- . ':!:**/*.test.ts' ':!:**/*.test.tsx' ':!:tests' | sort | xargs sha256sum) | sha256sum | cut -d' ' -f1)
  if [ ! -f ui/dist/index.html ] || [ "$(cat ui/dist/.lyrafold-sources 2>/dev/null)" != "$ui_hash" ]; then
    say "building the UI"
    (cd ui && npm run build --silent)
    echo "$ui_hash" > ui/dist/.lyrafold-sources
  fi
fi

# 4. The local service's npm packages and build.
if [ -f service/server/package.json ]; then
  scripts/service.sh --prepare
fi

# 5. The native build (the UI files are compressed into it).
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  say "configuring the native build"
  cmake -S native -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
say "building native"
cmake --build "$BUILD" -j"$(nproc)" | grep -v '^\[' || true
test "${PIPESTATUS[0]}" = 0
