// Analyze with the built-in rule map and every registered detector family:
// benign GET with browser headers, benign 4 KB JSON POST, SQL attack; one
// thread and eight. The rule engine is a stub returning no ids: with the
// built-in rule map a clean scan skips it and an attack blocks before it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/application/analyze.h"
#include "internal/application/executor_config.h"

namespace {

std::atomic<size_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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

void run(benchmark::State& state, const IncomingRequest& r) {
  const AnalyzeConfig& c = config();
  quarn::base::Context ctx;
  size_t before = g_allocs.load();
  for (auto _ : state) {
    auto res = quarn::application::Analyze(ctx, r, c);
    benchmark::DoNotOptimize(res);
  }
  if (state.thread_index() == 0)
    state.counters["allocs_per_req"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()) /
                           state.threads());
}

void BM_AnalyzeBenignGet(benchmark::State& s) { run(s, browserGet()); }
void BM_AnalyzeJsonPost4K(benchmark::State& s) { run(s, jsonPost()); }
void BM_AnalyzeSQLAttack(benchmark::State& s) { run(s, sqlAttack()); }
BENCHMARK(BM_AnalyzeBenignGet)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AnalyzeJsonPost4K)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AnalyzeSQLAttack)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
