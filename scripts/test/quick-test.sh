#!/usr/bin/env bash
# The fast suites, for every change (npm test): the code form, the C++ suites
# against the simulated backend, and the JavaScript suites that need no
# prebuilt binaries, without the long matrices, on private sound servers.
# Needs no root and no Wine, only what scripts/setup.sh installs;
# scripts/test/test.sh is the full run.
set -uo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
log=build-cpp/quick-test.log

node scripts/npm-deps.js || npm install --no-audit --no-fund --ignore-scripts || exit 1
started=$SECONDS
node scripts/build/build.js --incremental --jobs max >/dev/null ||
  { echo "quick test: the build failed (node scripts/build/build.js)"; exit 1; }
echo "=== Module built ($((SECONDS - started)) s)"

export VELORA_SOUND_DIR="${VELORA_SOUND_DIR:-$PWD/.velora-sound-quick}"
bash scripts/sound-server.sh start || exit 1
eval "$(bash scripts/sound-server.sh env)"

# The code form and the C++ build beside the JavaScript suites, which wait on
# audio far more than they compute, at the lowest priority, so that they
# never starve a capture; the C++ suites after them, on an idle machine (a
# reader thread they starve drops data). Only the two suites this run runs
# are built: the pulse_* suites are the full run's.
mkdir -p build-cpp
(
  nice -n 19 bash scripts/lint.sh || echo "FAILED: lint"
  { nice -n 19 cmake -S . -B build-cpp >/dev/null &&
    nice -n 19 cmake --build build-cpp -j "$jobs" --target platform_tests engine_tests >/dev/null; } || echo "FAILED: C++ build"
) >"$log" 2>&1 &
native=$!
trap 'kill "$native" 2>/dev/null; bash scripts/sound-server.sh stop' EXIT

failed=()
echo "=== JavaScript tests"
# Each suite on a server of its own (test/support.js), so that they run side
# by side, two per core; the longest first (on 2 cores: 39, 36, 33 and 19 s),
# so that the run ends on short ones.
export VELORA_TEST_QUICK=1 VELORA_TEST_OWN_SERVER=1
suites=(test/stream/stream.test.js test/stream/follow.test.js test/class/capture.test.js test/cli/cli.test.js)
for f in test/*.test.js test/*/*.test.js; do
  # These need the prebuilt binaries of scripts/build/prebuild.js, or Wine.
  case "$f" in test/install.test.js | test/files.test.js | test/loader.test.js | test/windows/*) continue ;; esac
  [[ " ${suites[*]} " == *" $f "* ]] || suites+=("$f")
done
started=$SECONDS
node scripts/test/run-suites.js "$((2 * jobs))" "${suites[@]}" || failed+=("JavaScript")
echo "=== JavaScript tests ($((SECONDS - started)) s)"

wait "$native"
echo "=== Code form and C++ build"
cat "$log"
mapfile -t -O "${#failed[@]}" failed < <(sed -n 's/^FAILED: //p' "$log")
if [[ " ${failed[*]} " != *" C++ build "* ]]; then
  echo "=== C++ tests against the simulated backend"
  ctest --test-dir build-cpp --output-on-failure -j "$jobs" -R '^(platform|engine)_tests$' || failed+=("C++")
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "The quick suites passed; bash scripts/test/test.sh runs everything."
