// Rule-map parsing, the rule-based decision and path-exception matching.
// Figures: µs per parse of the built-in document and of a ~200 KB document
// with many categories; ns per decision over 10 matched rule ids; ns per
// match of one URI against 50 path exceptions (the match is near the end).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/engine/rulemap/decision.h"
#include "internal/engine/rulemap/rulemap.h"

namespace {

using namespace quarn::engine;

// Appends categories until the text reaches 200 KB (204,800 bytes). The size is tested before each
// append, so the result overshoots by less than one entry plus the two closing braces.
std::string bigDocument() {
  std::string doc = R"({"thresholds":{"block":150,"log":80},"categories":{)";
  char buf[160];
  const char* known[] = {"SQLi", "XSS", "RCE", "LFI", "RFI", "PHP", "Java", "Python", "SSRF"};
  for (int i = 0; doc.size() < 200 * 1024; ++i) {
    if (i > 0) doc += ',';
    if (i < 9) {
      std::snprintf(buf, sizeof buf, R"("%s":{"base_score":%d,"confidence":0.9,"sensitivity":1})", known[i], 100 + i);
    } else {
      // The six-digit counter keeps each key unique, and the remainders vary the values: i = 1234
      // gives base_score 34, confidence 0.45 and sensitivity 2.
      std::snprintf(buf, sizeof buf, R"("Custom-Category-%06d":{"base_score":%d,"confidence":0.%d5,"sensitivity":%d})",
                    i, i % 200, i % 10, 1 + i % 3);
    }
    doc += buf;
  }
  doc += "}}";
  return doc;
}

void BM_ParseBuiltin(benchmark::State& state) {
  (void)parseRuleMapJSON(builtinRuleMapJSON);  // default bot lists load once
  for (auto _ : state) {
    // The result is local to the loop body, so each measured iteration also pays for destroying
    // it.
    auto r = parseRuleMapJSON(builtinRuleMapJSON);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseBuiltin)->Unit(benchmark::kMicrosecond);

void BM_ParseLargeCategories(benchmark::State& state) {
  const std::string doc = bigDocument();
  for (auto _ : state) {
    auto r = parseRuleMapJSON(doc);
    // RuleMap has to end up with nine entries, as many as there are names in known; if the custom
    // categories added to it, the run would be reported as an error.
    if (!r.ok() || r->RuleMap.size() != 9) state.SkipWithError("bad parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseLargeCategories)->Unit(benchmark::kMicrosecond);

void BM_Decision10IDs(benchmark::State& state) {
  auto parsed = parseRuleMapJSON(builtinRuleMapJSON);
  const RuleMap& m = parsed->RuleMap;
  // 942100 is listed twice, so the ten ids hold nine distinct values and the repeat is part of the
  // measured work.
  const std::vector<int64_t> ids = {942100, 942190, 942011, 941100, 941110, 932100, 920350, 942100, 930120, 913100};
  for (auto _ : state) {
    RuleDecision d = DecisionEngine(ids, m, 2, 150, 80);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Decision10IDs);

void BM_PathException50(benchmark::State& state) {
  std::string section = "[";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) section += ',';
    char buf[128];
    // The regex test comes first: 3, 13, 23, 33 and 43 become regex, the eight multiples of 7
    // become exact, and the other 37 prefix.
    const char* match = i % 10 == 3 ? "regex" : i % 7 == 0 ? "exact" : "prefix";
    if (std::string(match) == "regex") {
      std::snprintf(buf, sizeof buf, R"({"path":"^/svc%d/v[0-9]+/items","match":"regex"})", i);
    } else {
      std::snprintf(buf, sizeof buf, R"({"path":"/service-%02d/area/resource","match":"%s"})", i, match);
    }
    section += buf;
  }
  // This last entry is the only one that fits the URI below, as the other fifty paths start with
  // /svc or /service-.
  section += R"(,{"path":"/shop/checkout","match":"prefix"}])";
  auto parsed = parseRuleMapJSON(R"({"path_exceptions":)" + section + "}");
  const auto& list = parsed->PathExceptions;
  if (list.size() != 51) state.SkipWithError("bad list");
  const std::string uri = "/shop/checkout/step/2?cart=1234&coupon=SPRING";
  for (auto _ : state) {
    const PathExceptionConfig* e = MatchPathException(uri, list);
    if (e == nullptr) state.SkipWithError("no match");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_PathException50);

}  // namespace


BENCHMARK_MAIN();
