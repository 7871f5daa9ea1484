#!/usr/bin/env bash
# Installs and builds what the benchmark needs, gives the private sound
# server a fresh directory, prints one table and stops the server again.
#   bash bench/run.sh             full run (about 30 minutes)
#   BENCH_CPU_ROUNDS=3 BENCH_MEMORY_SECONDS=60 bash bench/run.sh
# Every BENCH_* setting is listed in bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$PWD"

bash scripts/setup.sh >&2
# The system-call counts of the syscalls step.
source scripts/lib/apt.sh
need_packages strace >&2

# The module, unless a build newer than every source is there already
# (BENCH_NO_BUILD=1: use whatever build is there; BENCH_MODULE: measure that
# build instead).
addon=build/Release/velora.node
if [ "${BENCH_NO_BUILD:-0}" != 1 ] && [ -z "${BENCH_MODULE:-}" ] && { [ ! -f "$addon" ] || [ -n "$(find src binding.gyp -newer "$addon" -type f -print -quit)" ]; }; then
  node scripts/build/build.js >&2
fi

bench_build="${BENCH_BUILD_DIR:-$REPO/build-bench}"
cmake -S bench/cpp -B "$bench_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bench_build" -j "$(nproc)" >/dev/null
export BENCH_QUEUE_BINARY="$bench_build/queue_bench"
export BENCH_SETUP_BINARY="$bench_build/setup_bench"
export BENCH_WAKE_BINARY="$bench_build/wake_bench"

VELORA_SOUND_DIR="$(mktemp -d "${TMPDIR:-/tmp}/velora-bench-XXXXXX")"
export VELORA_SOUND_DIR
cleanup() {
  bash scripts/sound-server.sh stop || true
  rm -rf "$VELORA_SOUND_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# run.js starts the server, retrying as every start there does.
node bench/run.js
