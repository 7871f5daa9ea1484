#!/usr/bin/env bash
# The code's form: clang-format over the C++ (.clang-format) and ESLint over
# the JavaScript (eslint.config.js). Changes nothing; exits non-zero with
# what to change.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=0
mapfile -t cxx < <(git ls-files '*.cc' '*.h' | grep -v '^scripts/build/windows/include/')
clang-format --dry-run --Werror "${cxx[@]}" || { echo "lint: C++ not in form: clang-format -i FILE..."; failed=1; }
npx --no-install eslint . || { echo "lint: JavaScript not in form (npx eslint --fix .)"; failed=1; }
exit "$failed"
