#!/usr/bin/env bash
# Fuzzes the native readers of untrusted input with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (Debian's clang), in a build folder of its own.
#
#   scripts/fuzz.sh                    every target for 20 s (what scripts/test.sh runs)
#   scripts/fuzz.sh 600                every target for 10 minutes
#   scripts/fuzz.sh 3600 decode        one target for an hour
#
# Targets: decode (song files), request (the request of audio_start), take_record (take
# metadata files). Each run first replays the committed reproducers of earlier findings in
# native/fuzz/regressions/<target>/; a new finding is written to build-fuzz/findings/ and
# fails the run. Keep its file as a regression case once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LYRAFOLD_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-20}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(decode request take_record)

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S native -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLYRAFOLD_FUZZ=ON -DLYRAFOLD_WITH_WINDOW=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build "$BUILD" -j2 --target "${TARGETS[@]/#/fuzz_}" | grep -v '^\[' || true
for t in "${TARGETS[@]}"; do [ -x "$BUILD/fuzz/fuzz_$t" ] || { echo "fuzz_$t did not build" >&2; exit 1; }; done

# Seeds for the decoder: a tiny file of every accepted container and codec.
seeds=$BUILD/seeds/decode
if [ ! -f "$seeds/.made" ]; then
  mkdir -p "$seeds"
  gen() { ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=$1:duration=0.05" "${@:2}"; }
  gen 48000 -c:a pcm_s16le "$seeds/s16.wav"
  gen 44100 -c:a pcm_f32le "$seeds/f32.wav"
  gen 44100 -c:a pcm_s16be "$seeds/tone.aiff"
  gen 48000 -c:a pcm_s24le "$seeds/tone.caf"
  gen 44100 -c:a aac -f mp4 "$seeds/aac.m4a"
  gen 44100 -c:a alac -f mp4 "$seeds/alac.m4a"
  gen 48000 -c:a pcm_s16le -f matroska "$seeds/pcm.mka"
  gen 48000 -c:a libvorbis -f ogg "$seeds/vorbis.ogg" 2>/dev/null || true
  gen 22050 -c:a flac "$seeds/tone.flac"
  gen 44100 -c:a libmp3lame "$seeds/tone.mp3" 2>/dev/null || gen 44100 -c:a mp3 "$seeds/tone.mp3" 2>/dev/null || true
  touch "$seeds/.made"
fi

failed=0
for t in "${TARGETS[@]}"; do
  exe=$BUILD/fuzz/fuzz_$t
  corpus=$BUILD/corpus/$t
  findings=$BUILD/findings
  mkdir -p "$corpus" "$findings"
  regressions=$ROOT/native/fuzz/regressions/$t
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    "$exe" "$regressions"/* >/dev/null 2>&1 || { echo "fuzz $t: a kept reproducer fails again" >&2; failed=1; continue; }
  fi
  committed=$ROOT/native/fuzz/seeds/$t
  [ "$t" = decode ] && committed=$seeds
  log=$BUILD/fuzz-$t.log
  if "$exe" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
      -artifact_prefix="$findings/$t-" "$corpus" "$committed" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ${runs:-?} executions in ${SECONDS_EACH} s, no findings"
  else
    echo "fuzz $t: FINDING, see $log and $findings/" >&2
    tail -30 "$log" >&2
    failed=1
  fi
done
exit $failed
