// Start-up cost of the engine tables: the one real build of every detector
// table and pattern, timed step by step. A process builds them only once, so
// the benchmark runs a single iteration in a fresh process; later iterations
// would only measure the already-built fast path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/engine/tables/tables.h"

namespace {

void BM_BuildEngineTablesOnce(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const quarn::engine::EngineTableStep& s : quarn::engine::engineTableSteps()) {
      const auto t0 = Clock::now();
      quarn::base::Error err = s.build();
      const auto t1 = Clock::now();
      if (!err.ok()) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      std::string name = (s.first < 10 ? "step0" : "step") + std::to_string(s.first) + "_ms";
      state.counters[name] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    }
    // Everything is built now; the registry call returns at once.
    if (!quarn::engine::BuildEngineTables().ok()) state.SkipWithError("registry failed after the steps built");
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(total);
    state.counters["total_ms"] = total * 1000;
  }
}
BENCHMARK(BM_BuildEngineTablesOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
