#!/usr/bin/env bash
# Builds and runs the media benchmark (about a minute: it makes its own 370 s song first).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${LYRAFOLD_BUILD_DIR:-build}
cmake --build "$BUILD" --target media_bench
"$BUILD/bench/media/media_bench"
