#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: C++ and stand-in tests (CTest),
# the pages (Vitest) and the running application (end to end). Non-zero if any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh || exit 1

failed=()
suite() {
  local name=$1
  shift
  echo "=== $name"
  "$@" || failed+=("$name")
}
suite "C++ and stand-ins" ctest --preset default --parallel "$(nproc)"
suite "pages" bash -c 'cd ui && npm test --silent'
suite "end to end" bash -c 'cd e2e && npm test --silent'

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all test suites passed"
