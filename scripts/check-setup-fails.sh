#!/usr/bin/env bash
# Self-check of the set-up: a native build with a compile error must make the test command
# fail at its set-up, after an earlier good build left a program behind. Cheap: the project
# built is a one-file copy of scripts/fixtures/tiny-native, not the real native tree.
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lyrafold-setup-check.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp -r scripts/fixtures/tiny-native "$WORK/source"
export LYRAFOLD_NATIVE_SOURCE=$WORK/source LYRAFOLD_BUILD_DIR=$WORK/build
# Marks the nested run, so that a set-up wrongly passing cannot start this check again.
export LYRAFOLD_SETUP_SELF_CHECK=1
fail() { echo "set-up self-check: $*" >&2; exit 1; }

# The good project builds, so a failure below comes from the compile error alone.
scripts/setup.sh >"$WORK/good.log" 2>&1 || { cat "$WORK/good.log" >&2; fail "the good project did not set up"; }
[ -x "$WORK/build/tiny" ] || fail "the good project left no program"

echo 'int main() { return missing_function(); }' >"$WORK/source/tiny.cpp"
status=0
timeout 600 scripts/test.sh >"$WORK/broken.out" 2>"$WORK/broken.err" || status=$?
[ "$status" != 0 ] || fail "the test command passed with a broken build"
grep -q 'missing_function' "$WORK/broken.out" "$WORK/broken.err" || fail "the compile error was not shown"
grep -qx 'set-up failed' "$WORK/broken.err" || { cat "$WORK/broken.out" "$WORK/broken.err" >&2; fail "the test command did not stop at its set-up (exit status $status)"; }
if grep -q '^== ' <(grep -v '^== \(npm ci\|building\|configuring\|installing\)' "$WORK/broken.out"); then
  fail "test steps ran after a failed set-up"
fi
echo "set-up self-check passed: a compile error stops the test command (exit status $status)"
