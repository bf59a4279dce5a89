#!/usr/bin/env bash
# Builds every benchmark in a Release tree and runs each binary once, with
# short runs, printing the results. For local measurement only; CI does not
# run it.
#
#   bench/run_all.sh [build-dir] [extra benchmark flags...]
#
# Environment: JOBS (ninja parallelism, default 4), MIN_TIME (seconds per benchmark, default 0.2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench-rel}"
shift || true
jobs="${JOBS:-4}"
min_time="${MIN_TIME:-0.2}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF -DQUARN_BENCH=ON >/dev/null

names=()
for f in "$root"/bench/*_bench.cpp; do
  names+=("$(basename "$f" .cpp)")
done
ninja -C "$build" -j "$jobs" "${names[@]}"

status=0
for name in "${names[@]}"; do
  echo "=== $name"
  # The tables benchmark times the one real build and fixes its own iterations.
  if [[ "$name" == tables_bench ]]; then
    "$build/bench/$name" "$@" || status=1
  else
    "$build/bench/$name" --benchmark_min_time="$min_time" "$@" || status=1
  fi
done
exit "$status"
