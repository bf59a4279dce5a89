/*
 * Checks how executors are derived from rule-map text and how unblock entries reach their stores.
 * A global executor, built once from the built-in rule map and a stub rule engine, is the base for
 * the tests, which derive others from it and compare pointers to see what was kept and what is
 * new. For thresholds, whole requests are analyzed, since a changed field alone would not prove
 * that both stages use it. The unblock test fills real in-memory stores and reads the log through
 * a replaced sink.
 */
#include "internal/agent/bundle/executors.h"

#include <gtest/gtest.h>

#include "internal/adapter/blocklist/memory_store.h"
#include "internal/adapter/ratelimit/memory_store.h"
#include "internal/application/executor_config.h"
#include "internal/base/log.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::bundle {
namespace {

// A rule engine that always reports one SQL-injection rule.
class FixedRules final : public domain::WAFAnalyzer {
 public:
  base::Result<std::vector<int64_t>> Analyze(const base::Context&, const domain::IncomingRequest&) override {
    return std::vector<int64_t>{942100};
  }
};

// Built on first use and never freed, so the tests share one instance and its stores: a block or
// count left there by one test is still there in the next. The engine tables are built first,
// before the rule map is parsed and a request is analyzed.
std::shared_ptr<const localExecutor> globalExecutor() {
  static auto* ex = [] {
    EXPECT_TRUE(engine::BuildEngineTables().ok());
    auto lr = engine::parseRuleMapJSON(engine::builtinRuleMapJSON);
    auto e = new std::shared_ptr<const localExecutor>(std::make_shared<localExecutor>(localExecutor{
        application::ConfigFromLoadResult(*lr, std::make_shared<FixedRules>(), 2, nullptr, nullptr), lr->Challenge}));
    return e;
  }();
  return *ex;
}

domain::IncomingRequest get(std::string uri) {
  domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.Host = "shop.example";
  r.RemoteAddr = "203.0.113.7";
  r.Headers = {{"User-Agent", {"Mozilla/5.0"}}};
  r.UserAgent = "Mozilla/5.0";
  return r;
}

// Percent-encoded as in a real request line, %27 being a quote and %20 a space.
const char* kSQLi = "/?id=1%27%20OR%20%271%27=%271%20union%20select%20password%20from%20users--";

TEST(BuildPerAppExecutor, KeepsTheEngineAndTakesTheDocument) {
  auto g = globalExecutor();
  auto withProject = withProjectID(*g, "p-7");
  struct Case {
    int64_t in, want;
  };
  // The last two pairs are out of range and must fall back to 2.
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{2, 2}, Case{7, 2}, Case{-1, 2}}) {
    auto ex = buildPerAppExecutor(*withProject, R"({"thresholds":{"block":120,"log":60}})", c.in);
    ASSERT_TRUE(ex.ok()) << ex.error().message();
    EXPECT_EQ((*ex)->cfg.Sensitivity, c.want);
  }
  // One document with many sections, to check in one go what is taken from it and what stays with
  // the global executor. The webhook is only checked for having a sender; no event is sent from
  // here.
  auto ex = buildPerAppExecutor(*withProject,
                                R"({"thresholds":{"block":120,"log":60},
                                    "siem":{"enabled":true,"webhook_url":"http://127.0.0.1:1/hook"},
                                    "ssrf":{"ssrf_blocklist_path":"/etc/passwd"},
                                    "challenge":{"enabled":true,"secret_key":"k"},
                                    "semantic_policies":{"skip_rule_engine_when_clean":false}})",
                                2);
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  const auto& c = (*ex)->cfg;
  EXPECT_EQ(c.WAF, g->cfg.WAF);
  EXPECT_EQ(c.SSRFConfig, g->cfg.SSRFConfig);  // the document's list file is never read
  // The id comes from the executor passed in, not from the document, which has none.
  EXPECT_EQ(c.ProjectID, "p-7");
  EXPECT_EQ(c.BlockThreshold, 120);
  EXPECT_EQ(c.LogThreshold, 60);
  EXPECT_NE(c.BlockStore, g->cfg.BlockStore);
  EXPECT_NE(c.RateLimitStore, g->cfg.RateLimitStore);
  EXPECT_TRUE(c.SIEMSender);
  EXPECT_FALSE(c.SkipRuleEngineWhenSemanticClean);
  ASSERT_TRUE((*ex)->Challenge);
  EXPECT_TRUE((*ex)->Challenge->Enabled);
  EXPECT_TRUE(c.cachedSemanticConfig);

  // Without the optional sections there must be no challenge and no sender, rather than ones
  // inherited from the global executor.
  auto none = buildPerAppExecutor(*g, R"({"thresholds":{"block":120}})", 2);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)->Challenge);
  EXPECT_FALSE((*none)->cfg.SIEMSender);

  auto bad = buildPerAppExecutor(*g, "[1,2", 2);
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix.
  EXPECT_EQ(bad.error().message().rfind("load per-app rules_json: ", 0), 0u) << bad.error().message();
}

TEST(ApplyGlobalRuleMap, ANewBlockThresholdReachesBothStages) {
  auto g = globalExecutor();
  // Before: the semantic stage blocks the SQL injection, and the rule stage
  // (942100 alone) is what a request the detectors pass is scored on.
  domain::AnalysisResult before = g->Analyze(base::Context(), get(kSQLi));
  ASSERT_EQ(before.Action, "block") << before.Message;
  ASSERT_EQ(before.AnalyzeMethod, "semantic");
  ASSERT_GT(before.Score, 150);
  // The same request that was blocked above now meets a threshold of 100000. If the semantic stage
  // still used settings prepared from the old threshold, it would block again and the check on the
  // action would fail.
  auto raised = applyGlobalRuleMap(*g, R"({"thresholds":{"block":100000,"log":80},
                                          "semantic_policies":{"skip_rule_engine_when_clean":false}})");
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  domain::AnalysisResult after = (*raised)->Analyze(base::Context(), get(kSQLi));
  EXPECT_NE(after.Action, "block");
  EXPECT_EQ((*raised)->cfg.BlockStore, g->cfg.BlockStore);  // blocks and counters survive
  EXPECT_EQ((*raised)->cfg.RateLimitStore, g->cfg.RateLimitStore);
  EXPECT_FALSE((*raised)->cfg.SkipRuleEngineWhenSemanticClean);
  EXPECT_FALSE((*raised)->Challenge);  // the document has none

  // The rule stage: with the rule engine consulted on clean requests, 942100
  // scores 180 and blocks at 150 but not at 200.
  const std::string sqli = R"("categories":{"SQLi":{"base_score":180,"confidence":0.9,"sensitivity":1}},)";
  auto low = applyGlobalRuleMap(*g, "{" + sqli + R"("thresholds":{"block":150},"semantic_policies":{"skip_rule_engine_when_clean":false}})");
  auto high = applyGlobalRuleMap(*g, "{" + sqli + R"("thresholds":{"block":200},"semantic_policies":{"skip_rule_engine_when_clean":false}})");
  ASSERT_TRUE(low.ok() && high.ok());
  // This plain URI gives the detectors nothing to find, so the stub's 942100 alone decides the
  // result.
  EXPECT_EQ((*low)->Analyze(base::Context(), get("/products?id=42")).Action, "block");
  EXPECT_NE((*high)->Analyze(base::Context(), get("/products?id=42")).Action, "block");

  // Without a semantic section the switches stay as they were.
  auto plain = applyGlobalRuleMap(*g, R"({"thresholds":{"block":150}})");
  ASSERT_TRUE(plain.ok());
  // Compared with the global value instead of a fixed one, because the point is that the switch is
  // carried over.
  EXPECT_EQ((*plain)->cfg.SkipRuleEngineWhenSemanticClean, g->cfg.SkipRuleEngineWhenSemanticClean);
  EXPECT_FALSE(applyGlobalRuleMap(*g, "{oops").ok());
}

// Kept outside the test so that the plain function below can add to it.
std::vector<std::string> logLines;
void capture(std::string_view l) { logLines.emplace_back(l); }

TEST(ProcessUnblockEntries, EveryTypeOnEveryExecutor) {
  auto g = globalExecutor();
  // The application executor has stores of its own, so an entry applied only to the global one
  // would leave these blocked and fail the checks at the end.
  auto app = *buildPerAppExecutor(*g, R"({"thresholds":{"block":120}})", 2);
  std::vector<std::shared_ptr<const localExecutor>> all{g, app};
  for (const auto& ex : all) {
    ex->cfg.BlockStore->SetBlockUntil("203.0.113.7", std::chrono::system_clock::now() + std::chrono::hours(1));
    // The keys are used repeatedly with the same arguments as in the final checks, so those calls
    // meet counts that the entries had to clear.
    for (int i = 0; i < 3; ++i) {
      ex->cfg.RateLimitStore->Allow("flood", "k1", 1, 600);
      ex->cfg.RateLimitStore->Allow("login", "u1", 1, 600);
      ex->cfg.RateLimitStore->Allow("login", "u2", 1, 600);
    }
  }
  logLines.clear();
  base::SetLogSinkForTest(capture);
  // The login_scope entry names no key and must free both u1 and u2. The fourth entry differs in
  // case and matches no type, but it is counted, which makes the logged number 4.
  processUnblockEntries({{"ratelimit", "flood", "k1"}, {"blockpolicy", "", "203.0.113.7"},
                         {"login_scope", "login", ""}, {"RateLimit", "flood", "k1"}},
                        all);
  // Restored before the first assertion, since a failed ASSERT leaves the test and would leave the
  // sink in place.
  base::SetLogSinkForTest(nullptr);
  // One line for the whole call, not one for each entry or executor.
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("[waf-agent] processed 4 unblock entries"), std::string::npos);
  for (const auto& ex : all) {
    EXPECT_FALSE(ex->cfg.BlockStore->GetBlockUntil("203.0.113.7").blocked);
    EXPECT_TRUE(ex->cfg.RateLimitStore->Allow("flood", "k1", 1, 600));
    EXPECT_TRUE(ex->cfg.RateLimitStore->Allow("login", "u1", 1, 600));
    EXPECT_TRUE(ex->cfg.RateLimitStore->Allow("login", "u2", 1, 600));
  }
}

}  // namespace
}  // namespace quarn::agent::bundle
