// Cost of one PHP-detector call: a benign sentence, an attack, and 64 KB texts
// (prose that misses the gate, and PHP-like text that passes it).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/engine/php/php.h"

namespace {

using quarn::engine::AnalyzePHPSemantic;

// Measures AnalyzePHPSemantic on short requests and on 64 KB texts that fill builds by repetition.
// Each benchmark passes its input to run, which initialises the tables before timing starts and
// reports a failure as a skipped benchmark. The input is built once per call of the benchmark
// function, outside the timed loop.
void run(benchmark::State& state, const std::string& in) {
  if (!quarn::engine::InitPHPTables().ok()) {
    state.SkipWithError("tables");
    // SkipWithError only marks the state, so the return is needed to leave.
    return;
  }
  for (auto _ : state) {
    auto r = AnalyzePHPSemantic(in, "", "", "payload", nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

std::string fill(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  // Cuts the last copy to reach the exact size; an empty unit would never get here.
  s.resize(size);
  return s;
}

void BM_PHPBenignSentence(benchmark::State& state) {
  run(state, "Please send the quarterly report to the finance team before Friday, thanks!");
}

void BM_PHPBenignProseMentioningFunctions(benchmark::State& state) {
  run(state, "The system() function is disabled, and eval() should never be used on user input.");
}

void BM_PHPAttack(benchmark::State& state) {
  run(state, "%3C%3Fphp%20eval(base64_decode(%22c3lzdGVtKCRfR0VUWydjJ10pOw%3D%3D%22));%20system(%24_GET%5Bc%5D)%3B");
}

void BM_PHP64KBProse(benchmark::State& state) {
  run(state, fill("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ", 65536));
}

void BM_PHP64KBCode(benchmark::State& state) {
  // 753 whole copies of 87 bytes leave room for 25 more, so the text ends inside the quoted
  // 'trim'.
  run(state, fill("<?php $a = array_map('trim', $_POST['x']); echo htmlspecialchars($a[0]); ?>\n{{ name }} ", 65536));
}

BENCHMARK(BM_PHPBenignSentence);
BENCHMARK(BM_PHPBenignProseMentioningFunctions);
BENCHMARK(BM_PHPAttack);
BENCHMARK(BM_PHP64KBProse);
BENCHMARK(BM_PHP64KBCode);

}  // namespace

BENCHMARK_MAIN();
