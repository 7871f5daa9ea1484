#!/usr/bin/env bash
# Configures, builds and runs the C++ suites: plain, under AddressSanitizer
# with UndefinedBehaviorSanitizer, and under ThreadSanitizer. Exits non-zero
# if any build or test fails. VELORA_CPP_BUILDS limits which run, e.g.
# "plain tsan".
set -uo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
builds=${VELORA_CPP_BUILDS:-plain asan tsan}
failed=()

# Any sanitizer report fails the run, not only a crash.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

one() {
  local name=$1 dir=$2 sanitize=$3
  echo "--- C++ tests: $name"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DVELORA_SANITIZE="$sanitize" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    failed+=("$name (configure)")
    return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    failed+=("$name (build)")
    return
  fi
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
    failed+=("$name")
  fi
}

for build in $builds; do
  case $build in
    plain) one plain build-cpp "" ;;
    asan) one "address,undefined" build-asan "address,undefined" ;;
    tsan) one thread build-tsan thread ;;
    *) echo "unknown build: $build" >&2; failed+=("$build") ;;
  esac
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "C++ tests FAILED: ${failed[*]}"
  exit 1
fi
echo "C++ tests passed."
