#!/usr/bin/env bash
# Runs every test suite: installs what they need, builds the module, starts
# the project's private sound server and stops it again at the end.
set -uo pipefail
cd "$(dirname "$0")/../.."

bash scripts/setup.sh || exit 1
node scripts/build/build.js || exit 1
# One binary per Node line, each Linux one built by that line's Node, the
# Windows ones cross-built; the install tests pack them, the Node matrix runs
# the Linux ones and the Wine tests the Windows ones.
node scripts/build/prebuild.js || exit 1
# Bun and Deno from npm for test/runtimes.test.js, kept outside the clone and
# the package's dependencies.
RUNTIMES="${VELORA_RUNTIMES_DIR:-$HOME/.cache/velora/runtimes}"
if [ ! -x "$RUNTIMES/node_modules/.bin/bun" ] || [ ! -x "$RUNTIMES/node_modules/.bin/deno" ]; then
  mkdir -p "$RUNTIMES" && npm install --prefix "$RUNTIMES" --no-audit --no-fund bun deno >/dev/null || exit 1
fi
export VELORA_TEST_BUN="$RUNTIMES/node_modules/.bin/bun" VELORA_TEST_DENO="$RUNTIMES/node_modules/.bin/deno"

export VELORA_SOUND_DIR="${VELORA_SOUND_DIR:-$PWD/.velora-sound}"
bash scripts/sound-server.sh start || exit 1
trap 'bash scripts/sound-server.sh stop' EXIT
eval "$(bash scripts/sound-server.sh env)"

failed=()
# Each step's time, for the log and for keeping the run well inside CI's
# 90 minutes.
times=("$SECONDS s  set-up, builds, prebuilt binaries, sound server")
run() {
  local name="$1" started=$SECONDS
  shift
  echo "=== $name"
  if ! "$@"; then failed+=("$name"); fi
  times+=("$((SECONDS - started)) s  $name")
}

run "Code form (clang-format, ESLint)" bash scripts/lint.sh
run "C++ tests" bash scripts/test/cpp-tests.sh
# Every suite but those of test/windows/, which wine-test.sh runs under Wine.
suites=()
for f in test/*.test.js test/*/*.test.js; do [[ $f == test/windows/* ]] || suites+=("$f"); done
run "JavaScript tests" node --test --test-concurrency=1 "${suites[@]}"
run "JavaScript tests over the module built with sanitizers" bash scripts/test/sanitized-tests.sh
run "Node matrix" node scripts/test/node-matrix.js
run "Windows prebuilt binaries: installed from the tarball, run in Windows node.exe under Wine" bash scripts/test/wine-test.sh

# The capture, stream, device, high-rate and application suites again, on PipeWire's pulse server:
# the default server and every private one the tests start are PipeWire's.
pipewire_suites() (
  export VELORA_SOUND_SERVER=pipewire VELORA_SOUND_DIR="$PWD/.velora-sound-pipewire"
  bash scripts/sound-server.sh start || exit 1
  trap 'bash scripts/sound-server.sh stop' EXIT
  eval "$(bash scripts/sound-server.sh env)"
  node --test --test-concurrency=1 test/class/capture.test.js test/stream/stream.test.js test/device/device.test.js \
    test/stream/follow.test.js test/stream/convert.test.js test/class/high-rate.test.js \
    test/device/applications.test.js test/stream/application.test.js
)
run "Capture, stream and device tests on PipeWire" pipewire_suites

printf '%s\n' "=== Times (all: $SECONDS s)" "${times[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
