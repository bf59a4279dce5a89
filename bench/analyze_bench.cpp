// Analyze with the built-in rule map and every registered detector family:
// benign GET with browser headers, benign 4 KB JSON POST, SQL attack, benign
// form bodies of 8, 64 and 128 KB, and 1 MB hostile bodies; one thread and
// eight. Counters: allocations and peak heap (bytes live above the start of
// the call) per request, and CPU time of the whole process per wall time at one caller. The rule engine is a stub returning no ids: with the
// built-in rule map a clean scan skips it and an attack blocks before it.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <new>
#include <string>

#include "internal/application/analyze.h"
#include "internal/application/executor_config.h"
#include "internal/base/heap.h"
#include "internal/domain/log_fields.h"
#include "internal/engine/scan/scan_internal.h"

namespace {

// Counted per thread: shared counters would put every allocation of eight
// callers on one contended cache line and measure that instead of the
// analysis. Live bytes and the highest value since the last reset give the
// peak heap of one analysis when one thread runs (on the calling thread,
// where the scan runs).
thread_local size_t t_allocs = 0;
thread_local int64_t t_live = 0;
thread_local int64_t t_peak = 0;

}  // namespace

void* operator new(size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) {
    t_live += static_cast<int64_t>(malloc_usable_size(p));
    if (t_live > t_peak) t_peak = t_live;
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) t_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using quarn::application::AnalyzeConfig;
using quarn::domain::IncomingRequest;

class NoRules : public quarn::domain::WAFAnalyzer {
 public:
  quarn::base::Result<std::vector<int64_t>> Analyze(const quarn::base::Context&, const IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

const AnalyzeConfig& config() {
  static const AnalyzeConfig c = [] {
    auto lr = quarn::engine::parseRuleMapJSON(quarn::engine::builtinRuleMapJSON);
    if (!lr.ok()) std::abort();
    auto cfg = quarn::application::ConfigFromLoadResult(lr.value(), std::make_shared<NoRules>(), 2);
    // Benchmarks repeat one client; keep the flood limit out of the measurement.
    cfg.L7Flood = nullptr;
    cfg.BlockPolicy = nullptr;
    // As the agent's executors do.
    quarn::application::PrecomputeSemanticConfig(cfg);
    return cfg;
  }();
  return c;
}

IncomingRequest browserGet() {
  IncomingRequest r;
  r.Method = "GET";
  r.URI = "/products/search?q=blue+running+shoes&size=42&color=navy&sort=price_asc&page=2";
  r.RemoteAddr = "198.51.100.23";
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
  r.Headers = {{"User-Agent", {r.UserAgent}},
               {"Accept", {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
               {"Accept-Language", {"en-US,en;q=0.5"}},
               {"Accept-Encoding", {"gzip, deflate, br"}},
               {"Referer", {"https://shop.example/products?category=shoes"}},
               {"Cookie", {"session=3f9a2c7e1b; theme=dark; consent=yes"}}};
  return r;
}

IncomingRequest jsonPost() {
  IncomingRequest r = browserGet();
  r.Method = "POST";
  r.URI = "/api/orders";
  std::string body = "{\"customer\":{\"name\":\"Ana Lima\",\"email\":\"ana@example.com\"},\"items\":[";
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += "{\"sku\":\"SKU-" + std::to_string(1000 + i) + "\",\"qty\":" + std::to_string(i % 5 + 1) +
            ",\"note\":\"gift wrap please\"}";
  }
  body += "]}";
  r.Body = body;
  r.Headers["Content-Type"] = {"application/json"};
  return r;
}

IncomingRequest sqlAttack() {
  IncomingRequest r = browserGet();
  r.URI = "/search?q=1%27%20UNION%20SELECT%20username%2C%20password%20FROM%20users--%20";
  return r;
}

// A benign form POST of about `size` bytes: short product fields repeated.
IncomingRequest formPost(size_t size) {
  IncomingRequest r = browserGet();
  r.Method = "POST";
  r.URI = "/checkout";
  std::string body;
  for (int i = 0; body.size() < size; ++i) {
    if (i) body += "&";
    body += "item" + std::to_string(i) + "=blue+running+shoes+size+42&note" + std::to_string(i) +
            "=please+deliver+after+five+pm";
  }
  r.Body = body;
  r.Headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  return r;
}

IncomingRequest hostile(std::string body) {
  IncomingRequest r = formPost(0);
  r.Body = std::move(body);
  return r;
}

std::string repeat(std::string_view unit, size_t count) {
  std::string s;
  s.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) s += unit;
  return s;
}

std::string everyByte(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i & 0xff);
  return s;
}

// A script of nested array literals: "x=[[[...]]]" repeated.
std::string nestedArrays(size_t size) {
  std::string s;
  while (s.size() < size) s += "x=" + repeat("[", 32) + "1" + repeat("]", 32) + ";";
  return s;
}

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The measured call, kept out of line so that a profiler can count only it
// (valgrind --tool=callgrind --toggle-collect='*measuredAnalyze*'), without
// the warm-up call that builds the tables.
[[gnu::noinline]] quarn::domain::AnalysisResult measuredAnalyze(const quarn::base::Context& ctx,
                                                                const IncomingRequest& r, const AnalyzeConfig& c) {
  return quarn::application::Analyze(ctx, r, c);
}

// The same for one scan: --toggle-collect='*measuredScan*' counts an inline
// scan whole.
[[gnu::noinline]] quarn::engine::semanticResult measuredScan(std::string_view text,
                                                             const quarn::engine::SemanticConfig& sc,
                                                             quarn::engine::scanMode mode) {
  return quarn::engine::semanticScanIn(text, sc, mode);
}

void run(benchmark::State& state, const IncomingRequest& r) {
  const AnalyzeConfig& c = config();
  quarn::base::Context ctx;
  (void)quarn::application::Analyze(ctx, r, c);  // tables and pools warm
  const size_t before = t_allocs;
  int64_t peak = 0;
  double cpu0 = processCPUSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int64_t base = 0;
    if (state.threads() == 1) {
      base = t_live;
      t_peak = base;
    }
    auto res = measuredAnalyze(ctx, r, c);
    benchmark::DoNotOptimize(res);
    if (state.threads() == 1) peak = std::max(peak, t_peak - base);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double cpu = processCPUSeconds() - cpu0;
  // Each thread adds its share; the counters of all threads are summed.
  state.counters["allocs_per_req"] = benchmark::Counter(
      static_cast<double>(t_allocs - before) / static_cast<double>(state.iterations()) / state.threads());
  if (state.thread_index() == 0) {
    if (state.threads() == 1) {
      state.counters["peak_heap_KB"] = benchmark::Counter(static_cast<double>(peak) / 1024.0);
      // Every thread of the process (the task library's too) per wall time.
      state.counters["cpu_per_wall"] = benchmark::Counter(wall > 0 ? cpu / wall : 0);
    }
  }
}

void BM_AnalyzeBenignGet(benchmark::State& s) { run(s, browserGet()); }
void BM_AnalyzeJsonPost4K(benchmark::State& s) { run(s, jsonPost()); }
void BM_AnalyzeSQLAttack(benchmark::State& s) { run(s, sqlAttack()); }
void BM_AnalyzeForm8K(benchmark::State& s) { run(s, formPost(8 << 10)); }
void BM_AnalyzeForm64K(benchmark::State& s) { run(s, formPost(64 << 10)); }
void BM_AnalyzeForm128K(benchmark::State& s) { run(s, formPost(128 << 10)); }
void BM_HostileParens1M(benchmark::State& s) { run(s, hostile(std::string(1000000, '('))); }
void BM_HostileDivs1M(benchmark::State& s) { run(s, hostile(repeat("<div>", 200000))); }
void BM_HostileEveryByte1M(benchmark::State& s) { run(s, hostile(everyByte(1 << 20))); }
void BM_HostilePercent25_1M(benchmark::State& s) { run(s, hostile(repeat("%25", (1 << 20) / 3))); }
void BM_HostileNestedArrays256K(benchmark::State& s) { run(s, hostile(nestedArrays(256 << 10))); }
// One scan of a benign decoded form text of range(0) bytes with every family
// on, steps inline (range(1) 0) or as tasks (1): where tasks start to pay
// fixes the scan's inline threshold.
void BM_ScanModes(benchmark::State& state) {
  const quarn::engine::SemanticConfig sc = quarn::application::buildSemanticConfig(config());
  std::string text = quarn::domain::decodeOrKeep(formPost(static_cast<size_t>(state.range(0))).Body);
  text.resize(static_cast<size_t>(state.range(0)), ' ');
  const auto mode = state.range(1) ? quarn::engine::scanMode::taskSteps : quarn::engine::scanMode::inlineSteps;
  benchmark::DoNotOptimize(quarn::engine::semanticScanIn(text, sc, mode));  // tables warm
  double cpu0 = processCPUSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(measuredScan(text, sc, mode));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  state.counters["cpu_per_wall"] = benchmark::Counter(wall > 0 ? (processCPUSeconds() - cpu0) / wall : 0);
}
BENCHMARK(BM_ScanModes)
    ->ArgsProduct({{256, 1024, 4096, 8192, 16384, 32768, 65536, 131072}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One family step alone (range(0): its index in step order) over the
// decoded 128 KB form body, as the task path runs it: each family's own
// per-byte cost.
void BM_ScanStepForm128K(benchmark::State& state) {
  const quarn::engine::SemanticConfig sc = quarn::application::buildSemanticConfig(config());
  const std::string text = quarn::domain::decodeOrKeep(formPost(128 << 10).Body);
  const auto& step = quarn::engine::registeredScanSteps()[static_cast<size_t>(state.range(0))];
  state.SetLabel(step.family);
  benchmark::DoNotOptimize(step.run(text, sc));  // tables warm
  for (auto _ : state) benchmark::DoNotOptimize(step.run(text, sc));
}
BENCHMARK(BM_ScanStepForm128K)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_AnalyzeBenignGet)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AnalyzeJsonPost4K)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AnalyzeSQLAttack)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AnalyzeForm8K)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_AnalyzeForm64K)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_AnalyzeForm128K)->Unit(benchmark::kMicrosecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_HostileParens1M)->Unit(benchmark::kMillisecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_HostileDivs1M)->Unit(benchmark::kMillisecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_HostileEveryByte1M)->Unit(benchmark::kMillisecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_HostilePercent25_1M)->Unit(benchmark::kMillisecond)->Threads(1)->UseRealTime();
BENCHMARK(BM_HostileNestedArrays256K)->Unit(benchmark::kMillisecond)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quarn::base::RetainLargeBuffers();  // as the agent's executable does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
