#!/usr/bin/env bash
# Builds and runs every benchmark: the backend's (every bench_* program that bench/ builds) and
# the page-side ones (every bench/*.mjs but the *_fixture.mjs data they share). Benchmarks are
# never part of the test run; their figures go into bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
for program in build/bench/bench_*; do
  [ -x "$program" ] && [ -f "$program" ] || continue
  echo "=== $program"
  "$program"
done
for script in bench/*.mjs; do
  [[ $script == *_fixture.mjs ]] && continue
  echo "=== node $script"
  node "$script"
done
