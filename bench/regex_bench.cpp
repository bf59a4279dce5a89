// One shared compiled pattern matched from 1 to 8 threads: shows whether
// matching scales with threads.
#include <benchmark/benchmark.h>

#include "internal/base/regex.h"

namespace {

const quarn::base::Regex& pattern() {
  static const quarn::base::Regex r =
      quarn::base::Regex::Compile(R"((?i)(?:\bunion\b.+\bselect\b|\bselect\b.+\bfrom\b|\bsleep\s*\())").value();
  return r;
}

void BM_SharedPatternMatch(benchmark::State& state) {
  const auto& r = pattern();
  const std::string text = "please find the blue shoes in size 42 from the spring collection";
  for (auto _ : state) benchmark::DoNotOptimize(r.Match(text));
}
BENCHMARK(BM_SharedPatternMatch)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
