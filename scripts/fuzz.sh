#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them, or checks all.
# Usage: scripts/fuzz.sh <target> [seconds]   runs one target (corpus in fuzz-corpus/<target>)
#        scripts/fuzz.sh --check [runs]       builds every target and runs each on
#                                             <runs> inputs (default 20000) from a fixed
#                                             seed, or for 30 s when that comes first
#        scripts/fuzz.sh                      lists the targets
# QUARN_JOBS caps the build and check parallelism (default: the number of CPUs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz
jobs=${QUARN_JOBS:-$(nproc)}
# The tests' suppressions: leaks inside third-party libraries, not ours.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/scripts/lsan.supp:print_suppressions=0}
targets() { find "$here/internal" "$here/api" -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort; }
# Seed inputs for targets that random bytes rarely get far into.
seeds() {
  case $1 in
    geo_mmdb_fuzz) ls "$here"/../shared/testdata/mmdb/*.mmdb 2>/dev/null | paste -sd, ;;
  esac
}
if [ $# -eq 0 ]; then
  targets
  exit 0
fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF -DQUARN_BENCH=OFF >/dev/null

if [ "$1" = --check ]; then
  runs=${2:-20000}
  mapfile -t all < <(targets)
  cmake --build "$build" -j "$jobs" --target "${all[@]}"
  work=$(mktemp -d /tmp/quarn-fuzz-check-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # One job per target, each in a directory of its own (its corpus and any
  # crash input); a target's log is printed only when it fails.
  export work build runs
  # One line per target: its name, then its seeds when it has any.
  for t in "${all[@]}"; do s=$(seeds "$t"); printf '%s\n' "$t${s:+ $s}"; done | xargs -P "$jobs" -L1 bash -c '
    t=$1; d=$work/$t; mkdir -p "$d/corpus"; start=$SECONDS
    if (cd "$d" && "$build/$t" -runs="$runs" -max_total_time=30 -seed=1 ${2:+-seed_inputs="$2"} \
          -rss_limit_mb=2048 -timeout=30 -artifact_prefix="$d/" corpus >"$d/log" 2>&1); then
      echo "fuzz.sh: $t ok ($((SECONDS - start)) s)"; touch "$work/$t.ok"
    else
      echo "fuzz.sh: $t FAILED"; tail -n 120 "$d/log"; touch "$work/failed"
    fi' _
  ran=$(find "$work" -maxdepth 1 -name '*.ok' | wc -l)
  if [ -e "$work/failed" ] || [ "$ran" -ne "${#all[@]}" ]; then
    echo "fuzz.sh: $ran of ${#all[@]} targets passed" >&2
    exit 1
  fi
  echo "fuzz.sh: ${#all[@]} targets ran"
  exit 0
fi

target=$1
seconds=${2:-600}
cmake --build "$build" --target "$target"
corpus=$here/fuzz-corpus/$target
mkdir -p "$corpus"
seed=$(seeds "$target")
"$build/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=10 ${seed:+-seed_inputs="$seed"} "$corpus"
