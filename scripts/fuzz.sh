#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
# Usage: scripts/fuzz.sh <target> [seconds]   (lists the targets without arguments)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF -DQUARN_BENCH=OFF >/dev/null
if [ $# -eq 0 ]; then
  find "$here/internal" "$here/api" -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort
  exit 0
fi
target=$1
seconds=${2:-600}
cmake --build "$build" --target "$target"
corpus=$here/fuzz-corpus/$target
mkdir -p "$corpus"
"$build/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=10 "$corpus"
