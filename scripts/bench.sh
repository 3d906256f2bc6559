#!/usr/bin/env bash
# Builds and runs every benchmark: the backend's (every bench_* program that bench/ builds) and
# the page-side ones (every bench/*.mjs, against the running application). Benchmarks are never
# part of the test run; their figures go into bench/README.md.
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
  echo "=== node $script"
  node "$script"
done
