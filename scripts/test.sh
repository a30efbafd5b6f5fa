#!/usr/bin/env bash
# Sets everything up and runs every test of the project: native unit tests, the real-window
# tests, the real-audio tests (one at a time), the UI's unit and browser tests, the service
# database tests, the local service's tests, the Debian packages with their lints, and the
# desktop end-to-end tests. Each runner prints its own closing line. The packages' install on a
# clean Debian 12 root (scripts/package-check.sh, 2-5 minutes) runs on its own: with it, the
# whole run would take more than half an hour on two cores.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${LYRAFOLD_BUILD_DIR:-$ROOT/build}
began=$SECONDS
scripts/setup.sh || { echo "set-up failed" >&2; exit 1; }
printf '(set-up took %d s)\n' $((SECONDS - began))

failed=()
# Runs one labelled step and says how long it took, so the run's time can be followed.
step() {
  local name=$1 start=$SECONDS; shift
  printf '\n== %s\n' "$name"
  "$@" || failed+=("$name")
  printf '(%s took %d s)\n' "$name" $((SECONDS - start))
}

# The nested run of the self-check sets LYRAFOLD_SETUP_SELF_CHECK and must not start it again.
if [ -z "${LYRAFOLD_SETUP_SELF_CHECK:-}" ]; then
  step "set-up self-check" scripts/check-setup-fails.sh
fi
step "native unit tests" ctest --test-dir "$BUILD" -L unit -j2 --output-on-failure --no-tests=error
step "window tests" scripts/with-display.sh ctest --test-dir "$BUILD" -L window --output-on-failure --no-tests=ignore
step "real audio tests" ctest --test-dir "$BUILD" -L audio-device --output-on-failure --no-tests=ignore
step "fuzzing (bounded)" scripts/fuzz.sh 20
if [ -f ui/package.json ]; then
  step "UI lint" npm --prefix ui run lint --silent
  # The service lints with the page's tools and shared rule set (ui/lint).
  if [ -f service/server/package.json ]; then step "service lint" npm --prefix service/server run lint --silent; fi
  step "UI unit tests" npm --prefix ui test --silent
  step "UI browser tests" npm --prefix ui run test:browser --silent
fi
if [ -x service/test.sh ]; then
  step "service database tests" service/test.sh
fi
if [ -f service/server/package.json ]; then
  step "local service tests" npm --prefix service/server test --silent
fi
# The band's server over HTTPS between two network namespaces (root only; skipped otherwise).
step "band server between two hosts" scripts/band-server-test.sh
# The Debian packages from the build above, checked by lintian, desktop-file-validate and
# appstreamcli (scripts/package.sh prints its time).
step "packages and their lints" scripts/package.sh --built --lint
# The real program driven through WebDriver on real audio, against the local service and its
# worker; after everything else, one file at a time, as the audio tests need a quiet machine.
if [ -f ui/package.json ]; then
  step "desktop end-to-end tests" scripts/with-display.sh npm --prefix ui run test:desktop --silent
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} ($((SECONDS - began)) s in all)"
  exit 1
fi
printf 'All test steps passed (%d s in all).\n' $((SECONDS - began))
