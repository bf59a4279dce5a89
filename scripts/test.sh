#!/usr/bin/env bash
# Set-up, then both trees, each built and running every unit test:
#   build-test     Debug -O1 with AddressSanitizer + UndefinedBehaviorSanitizer
#   build-release  Release as shipped (no sanitizers; the benchmarks left out)
# and the libFuzzer targets (build-fuzz, clang), each built and run on a
# fixed number of inputs, so that none of them rots between fuzzing runs.
# Each part's time is printed, and a summary at the end.
# Usage: scripts/test.sh [sanitized|release|fuzz]   (all three when none is given)
# QUARN_JOBS caps the build and test parallelism (default: the number of CPUs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
case $which in sanitized | release | fuzz | all) ;; *) echo "usage: scripts/test.sh [sanitized|release|fuzz]" >&2; exit 2 ;; esac
jobs=${QUARN_JOBS:-$(nproc)}

times=()
part() {  # name command...
  local name=$1 start=$SECONDS
  shift
  echo "test.sh: $name"
  "$@"
  times+=("$(printf '%-20s %5ds' "$name" $((SECONDS - start)))")
  echo "test.sh: $name took $((SECONDS - start))s"
}

part "set-up" bash "$here/scripts/setup.sh"

if [ "$which" = sanitized ] || [ "$which" = all ]; then
  sanitized=$here/build-test
  part "sanitized build" bash -c '
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DQUARN_SANITIZE=ON -DQUARN_BENCH=OFF >/dev/null
    cmake --build "$2" -j "$3"' _ "$here" "$sanitized" "$jobs"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/scripts/lsan.supp:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  part "sanitized tests" ctest --test-dir "$sanitized" --output-on-failure -j "$jobs"
fi

if [ "$which" = release ] || [ "$which" = all ]; then
  release=$here/build-release
  part "release build" bash -c '
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_SANITIZE=OFF -DQUARN_BENCH=OFF >/dev/null
    cmake --build "$2" -j "$3"' _ "$here" "$release" "$jobs"
  part "release tests" ctest --test-dir "$release" --output-on-failure -j "$jobs"
fi

if [ "$which" = fuzz ] || [ "$which" = all ]; then
  part "fuzz targets" env QUARN_JOBS="$jobs" bash "$here/scripts/fuzz.sh" --check
fi

echo "test.sh: times"
printf '  %s\n' "${times[@]}"
echo "  $(printf '%-20s %5ds' total "$SECONDS")"
