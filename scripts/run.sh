#!/usr/bin/env bash
# Sets everything up and starts Lyrafold. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=${LYRAFOLD_BUILD_DIR:-$PWD/build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Lyrafold under Xvfb (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$BUILD/shell/lyrafold" "$@"
fi
exec "$BUILD/shell/lyrafold" "$@"
