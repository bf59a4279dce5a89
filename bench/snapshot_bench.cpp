// Loading the current global executor once per request: the standard
// library's atomic shared_ptr (libstdc++ 12 takes a lock bit in the shared
// word on every load) against SnapshotHolder (version counter plus a
// per-thread pin), 1 and 8 threads; the per-request copy of AnalyzeConfig;
// and buildLocalExecutor with the full rule set.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "internal/agent/runtime/executor.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/application/executor_config.h"
#include "internal/engine/tables/tables.h"

namespace {

using quarn::agent::runtime::ExecutorHolder;
using quarn::agent::runtime::localExecutor;

class NoRules : public quarn::domain::WAFAnalyzer {
 public:
  quarn::base::Result<std::vector<int64_t>> Analyze(const quarn::base::Context&,
                                                    const quarn::domain::IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

std::shared_ptr<const localExecutor> executor() {
  static const std::shared_ptr<const localExecutor> e = [] {
    auto lr = quarn::engine::parseRuleMapJSON(quarn::engine::builtinRuleMapJSON);
    if (!lr.ok()) std::abort();
    auto x = std::make_shared<localExecutor>();
    x->cfg = quarn::application::ConfigFromLoadResult(lr.value(), std::make_shared<NoRules>(), 2);
    x->Challenge = lr->Challenge;
    return std::shared_ptr<const localExecutor>(x);
  }();
  return e;
}

std::atomic<std::shared_ptr<const localExecutor>> g_atomic{executor()};
ExecutorHolder g_holder{executor()};

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto s = g_atomic.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(s->cfg.BlockThreshold);
  }
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(8)->UseRealTime();

void BM_SnapshotHolderLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto s = g_holder.Load();
    benchmark::DoNotOptimize(s->cfg.BlockThreshold);
  }
}
BENCHMARK(BM_SnapshotHolderLoad)->Threads(1)->Threads(8)->UseRealTime();

// A publish every 1,000 loads per thread: the refresh path included.
void BM_SnapshotHolderLoadWithPublishes(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0 && ++n % 1000 == 0) g_holder.Publish(executor());
    auto s = g_holder.Load();
    benchmark::DoNotOptimize(s->cfg.BlockThreshold);
  }
}
BENCHMARK(BM_SnapshotHolderLoadWithPublishes)->Threads(8)->UseRealTime();

// The copy each analysis takes: a dozen shared pointers, two strings.
void BM_AnalyzeConfigCopy(benchmark::State& state) {
  auto e = g_holder.Load();
  for (auto _ : state) {
    quarn::application::AnalyzeConfig c = e->cfg;
    benchmark::DoNotOptimize(c.BlockThreshold);
  }
}
BENCHMARK(BM_AnalyzeConfigCopy)->Threads(1)->Threads(8)->UseRealTime();

void BM_BuildLocalExecutorFullRuleSet(benchmark::State& state) {
  static const bool tables = quarn::engine::BuildEngineTables().ok();
  if (!tables) std::abort();
  const std::string crs = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";
  ::setenv("QUARN_CRS_DEFAULT_DIR", crs.c_str(), 1);
  ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
  ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);
  ::setenv("QUARN_GEO_COUNTRY_DB_PATH", (std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb").c_str(), 1);
  quarn::agent::runtime::Config cfg;
  cfg.Sensitivity = "balanced";
  cfg.ProjectID = "agent-local";
  for (auto _ : state) {
    auto e = quarn::agent::runtime::buildLocalExecutor(cfg);
    if (!e.ok()) {
      state.SkipWithError(e.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(e->cfg.WAF);
  }
}
BENCHMARK(BM_BuildLocalExecutorFullRuleSet)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
