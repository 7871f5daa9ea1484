#!/usr/bin/env bash
# The fast suites, for every change (npm test): the C++ suites against the
# simulated backend, and the JavaScript suites that need no prebuilt
# binaries, on a private sound server this script starts and stops. Needs no
# root and no Wine, only what scripts/setup.sh installs; scripts/test/test.sh is
# the full run.
set -uo pipefail
cd "$(dirname "$0")/../.."

node scripts/npm-deps.js || npm install --no-audit --no-fund --ignore-scripts || exit 1
node scripts/build/build.js >/dev/null || { echo "quick test: the build failed (node scripts/build/build.js)"; exit 1; }

export VELORA_SOUND_DIR="${VELORA_SOUND_DIR:-$PWD/.velora-sound-quick}"
bash scripts/sound-server.sh start || exit 1
trap 'bash scripts/sound-server.sh stop' EXIT
eval "$(bash scripts/sound-server.sh env)"

failed=()
echo "=== Code form"
bash scripts/lint.sh || failed+=("lint")
echo "=== C++ tests against the simulated backend"
cmake -S . -B build-cpp >/dev/null && cmake --build build-cpp -j "$(nproc 2>/dev/null || echo 2)" >/dev/null &&
  ctest --test-dir build-cpp --output-on-failure -R '^(platform|engine)_tests$' || failed+=("C++")
echo "=== JavaScript tests"
# The long matrices try each case, fewer times than the full run does; the
# suites run side by side, each on a server of its own, two per core (they
# wait on audio more than they compute: on 2 cores, 97 s four at a time, 148 s
# two at a time).
export VELORA_TEST_QUICK=1 VELORA_TEST_OWN_SERVER=1
suites=()
for f in test/*.test.js test/*/*.test.js; do
  # These need the prebuilt binaries of scripts/build/prebuild.js, or Wine.
  case "$f" in test/install.test.js | test/files.test.js | test/loader.test.js | test/windows/*) continue ;; esac
  suites+=("$f")
done
node --test --test-concurrency="$((2 * $(nproc 2>/dev/null || echo 2)))" "${suites[@]}" || failed+=("JavaScript")

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "The quick suites passed; bash scripts/test/test.sh runs everything."
