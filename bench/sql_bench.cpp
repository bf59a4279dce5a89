// Parse + detect costs of the SQL path, as the scan runs it: parse, then the
// detector when the text parsed, then the keyword fallback when there was no
// soft hit. Each benchmark also reports heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/engine/sql/sql.h"

namespace {

std::atomic<size_t> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using quarn::engine::AnalyzeSQLSemantic;
using quarn::engine::parseSQLStatements;
using quarn::engine::sqlRawDangerDetail;

// The scan's SQL step after its gate pattern.
bool sqlStep(const std::string& text) {
  auto [stmts, ok] = parseSQLStatements(text);
  if (ok) {
    auto r = AnalyzeSQLSemantic(text, "", "", "payload", nullptr, stmts);
    if (r.SoftHit && !r.TopSignal.empty()) return true;
  }
  return !sqlRawDangerDetail(text).empty();
}

void run(benchmark::State& state, const std::string& text) {
  (void)quarn::engine::InitSQLTables();
  sqlStep(text);  // warm the pool and the tables
  size_t before = gAllocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(sqlStep(text));
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// About 200 bytes: a parsing attack with a union, a system schema, a sleep and a tautology.
std::string attack200() {
  std::string s =
      "SELECT id, name FROM users WHERE id = 1 OR 1=1 UNION SELECT table_name, column_name FROM "
      "information_schema.columns WHERE table_schema = database() AND SLEEP(5) /*x*/ -- ";
  while (s.size() < 200) s += "x";
  return s;
}

// A benign statement that passes the gate and parses: the detector runs in full.
std::string benignSQL(size_t size) {
  std::string s = "SELECT p.id, p.title, p.price FROM shop.products AS p JOIN shop.stock s ON s.pid = p.id WHERE ";
  int i = 0;
  while (s.size() < size - 40) {
    s += "p.tag_" + std::to_string(i) + " = 'value " + std::to_string(i) + "' AND ";
    ++i;
  }
  s += "p.active = 1 ORDER BY p.price LIMIT 50";
  return s;
}

// Benign prose with quotes and blanks: passes the gate, fails to parse at once.
std::string benignText(size_t size) {
  std::string s;
  while (s.size() < size) s += "The customer's order (number 42) was shipped on time and \"arrived\" in good shape. ";
  return s.substr(0, size);
}

void BM_Attack200(benchmark::State& state) { run(state, attack200()); }
void BM_BenignSQL2K(benchmark::State& state) { run(state, benignSQL(2048)); }
void BM_BenignText2K(benchmark::State& state) { run(state, benignText(2048)); }
void BM_BenignSQLBySize(benchmark::State& state) { run(state, benignSQL(static_cast<size_t>(state.range(0)))); }
void BM_BenignTextBySize(benchmark::State& state) { run(state, benignText(static_cast<size_t>(state.range(0)))); }

BENCHMARK(BM_Attack200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BenignSQL2K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BenignText2K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BenignSQLBySize)->RangeMultiplier(2)->Range(8 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BenignTextBySize)->RangeMultiplier(2)->Range(8 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
