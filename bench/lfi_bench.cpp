// The path-traversal detector: ns per call on a benign sentence (refused by
// the gate), a benign link that passes the gate, an attack, and a 64 KB text
// that passes the gate.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/engine/lfi/lfi.h"

namespace {

using quarn::engine::AnalyzeLFISemantic;

void run(benchmark::State& state, const std::string& in) {
  if (!quarn::engine::InitLFITables().ok()) std::abort();
  for (auto _ : state) {
    auto r = AnalyzeLFISemantic(in, "GET", "", "query", nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_LFIBenignSentence(benchmark::State& s) {
  run(s, "The quick brown fox jumps over the lazy dog near the river bank at dawn.");
}
void BM_LFIBenignLink(benchmark::State& s) { run(s, "https://shop.example/catalog/page.html?sort=price&dir=asc"); }
void BM_LFIAttack(benchmark::State& s) {
  run(s, "/download.php?file=../../../../etc/passwd%00&lang=..%2f..%2fproc%2fself%2fenviron");
}
void BM_LFI64K(benchmark::State& s) {
  std::string in;
  const std::string unit = "see https://docs.example/guide/index.html?lang=en&page=2 for the details; ";
  while (in.size() + unit.size() <= 65536) in += unit;
  run(s, in);
}

BENCHMARK(BM_LFIBenignSentence);
BENCHMARK(BM_LFIBenignLink);
BENCHMARK(BM_LFIAttack);
BENCHMARK(BM_LFI64K);

}  // namespace

BENCHMARK_MAIN();
