// Cost of one Python-detector call: a benign sentence, attacks, and 64 KB texts
// (prose that misses the gate, and Python-like text that passes it).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/engine/python/python.h"

namespace {

using quarn::engine::AnalyzePySemantic;

// Measures AnalyzePySemantic on short texts, plain and percent-encoded, and on 64 KB texts
// repeated to length by fill. Every benchmark goes through run, which needs the tables initialised
// before its timed loop and skips the benchmark when that fails. Bytes processed are iterations
// times input size, so throughput can be compared across lengths.
void run(benchmark::State& state, const std::string& in) {
  if (!quarn::engine::InitPythonTables().ok()) {
    state.SkipWithError("tables");
    return;
  }
  for (auto _ : state) {
    auto r = AnalyzePySemantic(in, "", "", "payload", nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

std::string fill(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  // For the 80-byte prose unit, 820 copies give 65600 bytes and 64 are dropped.
  s.resize(size);
  return s;
}

void BM_PyBenignSentence(benchmark::State& state) {
  run(state, "Please send the quarterly report to the finance team before Friday, thanks!");
}

void BM_PyBenignProseMentioningFunctions(benchmark::State& state) {
  run(state, "The eval() function is dangerous and open() returns a file object.");
}

void BM_PyAttack(benchmark::State& state) {
  run(state, "__import__('os').system('id'); {{ ''.__class__.__mro__[1].__subclasses__()[40] }}");
}

void BM_PyAttackEncoded(benchmark::State& state) {
  // %2565 is encoded twice: one decoding gives %65 and a second gives e, so eval appears only
  // after both. %2B stands for a plus sign, which form decoding would turn into a space if written
  // bare.
  run(state,
      "%2565val(%27%27.join(chr(x)%20for%20x%20in%20y))%3B%20exec(b64decode(%27ZXhlYyh4KQ%3D%3D%27))%3B%20"
      "chr(111)%2Bchr(115)");
}

void BM_Py64KBProse(benchmark::State& state) {
  run(state, fill("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ", 65536));
}

void BM_Py64KBCode(benchmark::State& state) {
  // The newlines keep import and def at line starts in every copy; the cut leaves "import " as the
  // last 7 bytes.
  run(state, fill("import json\ndef f(x):\n    return open(x).read().format(name='{0}')  # {{ name }}\n", 65536));
}

BENCHMARK(BM_PyBenignSentence);
BENCHMARK(BM_PyBenignProseMentioningFunctions);
BENCHMARK(BM_PyAttack);
BENCHMARK(BM_PyAttackEncoded);
BENCHMARK(BM_Py64KBProse);
BENCHMARK(BM_Py64KBCode);

}  // namespace

BENCHMARK_MAIN();
