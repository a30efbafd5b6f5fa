#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine (as root): Debian packages, the UI's npm
# packages, the UI build, the local service and the native build. Every step is skipped when
# nothing changed, and any step's failure stops the set-up with a non-zero exit status.
#
# LYRAFOLD_NATIVE_SOURCE (test-only) points the native step at another CMake project; the
# set-up self-check uses it to prove that a compile error fails the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LYRAFOLD_BUILD_DIR:-$ROOT/build}
NATIVE=${LYRAFOLD_NATIVE_SOURCE:-$ROOT/native}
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

# 2. The UI's npm packages and its lint tools (ui/lint, a package of its own), each from its
# committed lock.
hash_of() { cat "$@" 2>/dev/null | sha256sum | cut -d' ' -f1; }
npm_ci() {
  local dir=$1 lock_hash
  lock_hash=$(hash_of "$dir/package-lock.json")
  if [ ! -d "$dir/node_modules" ] || [ "$(cat "$dir/node_modules/.lyrafold-lock" 2>/dev/null)" != "$lock_hash" ]; then
    say "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
    echo "$lock_hash" > "$dir/node_modules/.lyrafold-lock"
  fi
}
if [ -f ui/package-lock.json ]; then
  npm_ci ui
  npm_ci ui/lint

  # 3. The UI build, redone only when its sources changed.
  # Files deleted but not yet committed are still listed by git; only existing ones count.
  ui_sources() {
    git ls-files -co --exclude-standard -- . ':!:**/*.test.ts' ':!:**/*.test.tsx' ':!:tests' ':!:lint' | sort -u |
      while IFS= read -r f; do if [ -f "$f" ]; then printf '%s\0' "$f"; fi; done
  }
  # The page shows the version from the file VERSION.
  ui_hash=$( (cd ui && ui_sources | xargs -0 -r sha256sum; sha256sum ../VERSION) | sha256sum | cut -d' ' -f1)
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
# Progress lines ("-- Found …", "[12/80] Building …") are dropped; warnings and errors are
# shown. With pipefail a pipeline fails exactly when cmake fails (grep finding nothing is no
# failure).
without() { grep -v "$1" || true; }
# Configured again until a configure has succeeded (a failed one leaves a cache but no build file).
if [ ! -f "$BUILD/build.ninja" ]; then
  say "configuring the native build"
  cmake -S "$NATIVE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache 2>&1 | without '^-- '
fi
say "building native"
cmake --build "$BUILD" -j"$(nproc)" 2>&1 | without '^\['
