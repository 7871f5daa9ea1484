#!/usr/bin/env bash
# Builds the module itself with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the JavaScript suites of the class, its capture control, its
# threads, the device module, what plays and the streams' captures over it: the binding's own code is where
# restarts, workers and teardown meet. Node is not instrumented, so each
# test's child preloads the sanitizer runtime. Needs the private sound server
# (scripts/test/test.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=build-sanitized
rm -rf "$dir"
mkdir -p "$dir"
# A package of its own around the build, for the scenarios that load both
# native files through the package.
cp -r binding.gyp src scripts index.js package.json lib "$dir/"
ln -s "$PWD/node_modules" "$dir/node_modules"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
(cd "$dir" && CXXFLAGS="$flags" LDFLAGS="-fsanitize=address,undefined" node scripts/build/build.js >build.log 2>&1) ||
  { tail -n 30 "$dir/build.log"; exit 1; }

runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# Leaks are not looked for: Node itself is not instrumented and keeps what it
# allocates until exit.
VELORA_TEST_MODULE="$PWD/$dir/build/Release/velora.node" VELORA_TEST_PACKAGE="$PWD/$dir" VELORA_TEST_PRELOAD="$runtime" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  node --test --test-concurrency=1 test/class/class.test.js test/class/capture.test.js test/class/restart.test.js \
  test/workers/worker.test.js test/device/device.test.js test/stream/stream.test.js test/stream/follow.test.js \
  test/stream/convert.test.js \
  test/device/applications.test.js test/stream/application.test.js
