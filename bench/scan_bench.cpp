// The semantic scan with the SQL family on: a text that misses the SQL gate,
// a benign text that passes it, and an attack, on one thread and on eight;
// and the cost of fanning out to every registered family on a short benign
// text, against the SQL step alone on the same text.
#include <benchmark/benchmark.h>

#include "internal/engine/scan/scan.h"
#include "internal/engine/scan/scan_internal.h"

namespace {

using quarn::engine::SemanticConfig;
using quarn::engine::SemanticScan;

SemanticConfig sqlOnly() {
  SemanticConfig c = quarn::engine::SemanticScanConfigFrom(150, nullptr);
  c.SQLiBaseScore = 180;
  return c;
}

SemanticConfig allFamilies() {
  SemanticConfig c = sqlOnly();
  c.EnableXSSSemantic = true;
  c.XSSBaseScore = 150;
  c.CmdInjectionBaseScore = 200;
  c.PHPBaseScore = 190;
  c.PythonBaseScore = 190;
  c.LFIBaseScore = 180;
  c.SSRFBaseScore = 180;
  c.JavaBaseScore = 190;
  return c;
}

const char kGateMiss[] = "SummerCollection2024";
const char kBenignPass[] = "Looking for a red dress (size 10) and matching shoes from the new summer line";
const char kAttack[] = "1' UNION SELECT username, password FROM users WHERE '1'='1' -- ";
const char kShortBenign[] = "blue-shoes-size-42ok";  // 20 bytes

void run(benchmark::State& state, const SemanticConfig& cfg, const char* text, bool wantHit) {
  for (auto _ : state) {
    auto r = SemanticScan(text, cfg);
    benchmark::DoNotOptimize(r);
    if ((r.score > 0) != wantHit) state.SkipWithError(wantHit ? "attack missed" : "benign text hit");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScanSQLGateMiss(benchmark::State& state) { run(state, sqlOnly(), kGateMiss, false); }
void BM_ScanSQLBenignPassesGate(benchmark::State& state) { run(state, sqlOnly(), kBenignPass, false); }
void BM_ScanSQLAttack(benchmark::State& state) { run(state, sqlOnly(), kAttack, true); }
BENCHMARK(BM_ScanSQLGateMiss)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScanSQLBenignPassesGate)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScanSQLAttack)->Threads(1)->Threads(8)->UseRealTime();

// Fan-out: the difference between these two is the cost of the tasks.
void BM_ScanShortBenignSQLOnly(benchmark::State& state) { run(state, sqlOnly(), kShortBenign, false); }
void BM_ScanShortBenignAllFamilies(benchmark::State& state) { run(state, allFamilies(), kShortBenign, false); }
BENCHMARK(BM_ScanShortBenignSQLOnly);
BENCHMARK(BM_ScanShortBenignAllFamilies);

// The same steps one after the other on the caller: the detectors' own work.
void BM_ScanShortBenignAllFamiliesSerial(benchmark::State& state) {
  SemanticConfig cfg = allFamilies();
  for (auto _ : state) {
    for (const auto& step : quarn::engine::registeredScanSteps()) {
      if (step.runs(cfg)) benchmark::DoNotOptimize(step.run(kShortBenign, cfg));
    }
  }
}
BENCHMARK(BM_ScanShortBenignAllFamiliesSerial);

// Eight steps that do nothing: the cost of the tasks alone.
quarn::engine::semanticResult emptyStep(std::string_view, const SemanticConfig&) { return {}; }
bool on(const SemanticConfig&) { return true; }
constexpr quarn::engine::scanStep kEmptySteps[] = {
    {"1", on, emptyStep}, {"2", on, emptyStep}, {"3", on, emptyStep}, {"4", on, emptyStep},
    {"5", on, emptyStep}, {"6", on, emptyStep}, {"7", on, emptyStep}, {"8", on, emptyStep},
};
void BM_FanOutEightEmptySteps(benchmark::State& state) {
  SemanticConfig cfg;
  for (auto _ : state) benchmark::DoNotOptimize(quarn::engine::runScanSteps(kShortBenign, cfg, kEmptySteps));
}
BENCHMARK(BM_FanOutEightEmptySteps);

}  // namespace

BENCHMARK_MAIN();
