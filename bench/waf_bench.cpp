// The SecLang engine with the full v4.9.0 rule set: one transaction per request.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"

namespace {

using quarn::domain::IncomingRequest;

// Times one Analyze call per iteration on a plain query, an injection query and a JSON body, with
// 1, 2 and 4 threads. The rule engine is built once in a function-local static, whose
// initialization C++ makes thread-safe, and all threads share it. run() fetches it before the
// timed loop, so loading the rules is not measured; a failed load aborts the program.
std::shared_ptr<quarn::wafanalyzer::RuleEngineAnalyzer> analyzer() {
  static auto a = [] {
    const std::string crs = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";
    auto e = quarn::waf::NewWAF(crs + "/crs-setup.conf.example", crs + "/rules/*.conf", 0, 0, 0);
    if (!e.ok()) std::abort();
    return std::make_shared<quarn::wafanalyzer::RuleEngineAnalyzer>(e.value());
  }();
  return a;
}

IncomingRequest browserGet(std::string uri) {
  IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.RemoteAddr = "203.0.113.7";
  r.Host = "shop.example";
  r.Headers = {{"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"}},
               {"Accept", {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
               {"Accept-Language", {"en-US,en;q=0.5"}},
               {"Accept-Encoding", {"gzip, deflate, br"}},
               {"Cookie", {"session=abc123; theme=dark"}}};
  return r;
}

IncomingRequest jsonPost() {
  IncomingRequest r = browserGet("/api/orders");
  r.Method = "POST";
  std::string body = "{\"items\":[";
  // The size is tested before each item, so the body ends just past 4000 bytes: 76 items of 52
  // bytes with their commas and brackets come to 4039.
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += "{\"sku\":\"SKU-" + std::to_string(1000 + i) + "\",\"qty\":" + std::to_string(i % 5 + 1) +
            ",\"note\":\"gift wrap please\"}";
  }
  body += "]}";
  r.Body = body;
  r.Headers["Content-Type"] = {"application/json"};
  // Set only after the closing brackets are appended, so that it equals the body's real length.
  r.Headers["Content-Length"] = {std::to_string(body.size())};
  return r;
}

void run(benchmark::State& state, const IncomingRequest& r) {
  auto a = analyzer();
  quarn::base::Context ctx;
  for (auto _ : state) {
    auto ids = a->Analyze(ctx, r);
    benchmark::DoNotOptimize(ids);
  }
}

void BM_BenignGet(benchmark::State& s) { run(s, browserGet("/products/42?page=2&sort=price")); }
// The query percent-decodes to id=1' OR '1'='1' union select 1,2--.
void BM_AttackGet(benchmark::State& s) { run(s, browserGet("/search?id=1%27%20OR%20%271%27%3D%271%27%20union%20select%201%2C2--")); }
void BM_JsonPost4K(benchmark::State& s) { run(s, jsonPost()); }

BENCHMARK(BM_BenignGet)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_AttackGet)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_JsonPost4K)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
