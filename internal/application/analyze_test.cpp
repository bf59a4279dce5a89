/*
 * Exercises Analyze from end to end: semantic verdicts, the rule stage, the bot and hybrid boosts,
 * escalation to a timed block, and the split into two stages. Tests build a request with
 * browser(), most take a configuration from a parsed rule map, and they compare the result's
 * fields. The rule engine behind a configuration is either the real one, wrapped to count its
 * calls, or a fake that answers with fixed rule ids. Flood and block history lives in the
 * configuration's stores, so requests that share a configuration and an address can affect each
 * other, and their order matters.
 */
#include "internal/application/analyze.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"
#include "internal/application/executor_config.h"

namespace quarn::application {
namespace {

using domain::AnalysisResult;
using domain::IncomingRequest;
using namespace std::chrono_literals;

// The real rule engine with the v4.9.0 rule set, shared by the tests of this file.
std::shared_ptr<domain::WAFAnalyzer> ruleEngine() {
  // A function-local static is initialised once, even with several threads calling, so the rule
  // files are loaded on first use and the engine is then shared.
  static std::shared_ptr<domain::WAFAnalyzer> a = [] {
    const std::string crs = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";
    auto e = waf::NewWAF(crs + "/crs-setup.conf.example", crs + "/rules/*.conf", 0, 0, 0);
    // Stops the whole test program, because a failed load would leave no engine to hand out.
    if (!e.ok()) std::abort();
    return std::make_shared<wafanalyzer::RuleEngineAnalyzer>(e.value());
  }();
  return a;
}

// Counts calls and answers with fixed ids or an error.
class FakeWAF : public domain::WAFAnalyzer {
 public:
  // A non-empty error takes precedence over the ids, and a failing call is still counted.
  explicit FakeWAF(std::vector<int64_t> ids, std::string error = {}) : ids_(std::move(ids)), error_(std::move(error)) {}
  base::Result<std::vector<int64_t>> Analyze(const base::Context&, const IncomingRequest&) override {
    ++calls;
    if (!error_.empty()) return base::Error(error_);
    return ids_;
  }
  std::atomic<int> calls{0};

 private:
  std::vector<int64_t> ids_;
  std::string error_;
};

// Forwards to the real engine and counts the calls, so a test can tell "the engine found nothing"
// from "the engine was not asked". The counter is atomic because one instance may serve several
// threads.
class CountingWAF : public domain::WAFAnalyzer {
 public:
  base::Result<std::vector<int64_t>> Analyze(const base::Context& c, const IncomingRequest& r) override {
    ++calls;
    return ruleEngine()->Analyze(c, r);
  }
  std::atomic<int> calls{0};
};

class FakeGeo : public domain::GeoLookup {
 public:
  base::Result<std::string> Country(const std::string& ip) override {
    if (ip == "203.0.113.9") return std::string(" fr ");
    if (ip == "198.51.100.7") return std::string("DE");
    return std::string();
  }
};

// A document that does not parse marks the test as failed but does not stop it: the caller goes on
// with an empty LoadResult. The streamed r.error() is evaluated only when the expectation fails,
// so it is not read from a good result.
engine::LoadResult parse(std::string_view doc) {
  auto r = engine::parseRuleMapJSON(doc);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : engine::LoadResult{};
}

AnalyzeConfig builtin(std::shared_ptr<domain::WAFAnalyzer> waf, std::shared_ptr<base::Clock> clock = nullptr) {
  return ConfigFromLoadResult(parse(engine::builtinRuleMapJSON), std::move(waf), 2, nullptr, std::move(clock));
}

// Gives the headers of an ordinary browser, so that the bot check has no reason to act. The agent
// string is stored both in UserAgent and in the header map, and a test that changes one should
// change the other. Every request starts with the same RemoteAddr, hence with shared flood and
// block history under one configuration. No Content-Type is set, so form tests add it.
IncomingRequest browser(std::string method, std::string uri, std::string body = {}) {
  IncomingRequest r;
  r.Method = std::move(method);
  r.URI = std::move(uri);
  r.Body = std::move(body);
  r.RemoteAddr = "198.51.100.23";
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
  r.Headers = {{"User-Agent", {r.UserAgent}},
               {"Accept", {"text/html,application/xhtml+xml"}},
               {"Accept-Language", {"en-US,en;q=0.5"}}};
  return r;
}

AnalysisResult run(const IncomingRequest& r, const AnalyzeConfig& c) { return Analyze(base::Context(), r, c); }

// The call count is the real check here: the action would also be "allow" if the engine had run
// and matched nothing.
TEST(Analyze, CleanRequestSkipsTheRuleEngine) {
  auto waf = std::make_shared<CountingWAF>();
  auto r = run(browser("GET", "/products/42?page=2&sort=price"), builtin(waf));
  EXPECT_EQ(r.Action, "allow");
  EXPECT_EQ(r.AnalyzeMethod, "semantic");
  EXPECT_EQ(waf->calls.load(), 0);
}

TEST(Analyze, SemanticSQLBlock) {
  auto waf = std::make_shared<CountingWAF>();
  // Decoded, q is: 1' UNION SELECT username, password FROM users-- followed by a space.
  auto r = run(browser("GET", "/search?q=1%27%20UNION%20SELECT%20username%2C%20password%20FROM%20users--%20"),
               builtin(waf));
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.AnalyzeMethod, "semantic");
  EXPECT_EQ(r.Message, "Request blocked: potential SQL injection detected.");
  EXPECT_EQ(r.Categories, std::vector<std::string>{"SQLi"});
  EXPECT_GE(r.Score, 150);
  EXPECT_EQ(r.CWE, "CWE-89");
  EXPECT_EQ(r.MITRETechniques, std::vector<std::string>{"T1190"});
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // detail text is left open.
  EXPECT_EQ(r.MatchDetail.rfind("sql:", 0), 0u) << r.MatchDetail;
  EXPECT_EQ(r.MatchSource, "query:q");
  EXPECT_TRUE(r.RuleIDs.empty());
  EXPECT_EQ(waf->calls.load(), 0) << "a semantic block never reaches the rule engine";
}

TEST(Analyze, MatchSourceNamesThePartThatHoldsThePayload) {
  const std::string attack = "1' UNION SELECT username, password FROM users-- ";
  auto c = builtin(std::make_shared<CountingWAF>());

  auto inBody = browser("POST", "/api/comments", "comment=" + attack);
  inBody.Headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  auto b = run(inBody, c);
  EXPECT_EQ(b.Action, "block");
  EXPECT_EQ(b.MatchSource, "body");

  auto inHeader = browser("GET", "/home");
  inHeader.Headers["Referer"] = {"https://shop.example/?q=" + attack};
  auto h = run(inHeader, c);
  EXPECT_EQ(h.Action, "block");
  EXPECT_EQ(h.MatchSource, "header:Referer");

  // The harmless page parameter comes first, which shows that the source names the parameter
  // holding the payload and not simply the first one.
  auto second = run(browser("GET", "/search?page=2&q=1%27%20UNION%20SELECT%20a%2Cb%20FROM%20users--%20"), c);
  EXPECT_EQ(second.Action, "block");
  EXPECT_EQ(second.MatchSource, "query:q");
}

TEST(Analyze, RuleEngineErrorFailsOpen) {
  auto c = builtin(std::make_shared<FakeWAF>(std::vector<int64_t>{}, "engine exploded"));
  // /about has no semantic finding, so with the skip left on it would be allowed before the engine
  // ran and the error would never show.
  c.SkipRuleEngineWhenSemanticClean = false;
  auto r = run(browser("GET", "/about"), c);
  EXPECT_EQ(r.Action, "allow");
  EXPECT_EQ(r.AnalyzeMethod, "rule_based");
  EXPECT_EQ(r.Message, "waf error: engine exploded");
}

TEST(Analyze, RealRuleEngineScoresMatchedRules) {
  auto c = builtin(ruleEngine());
  c.SkipRuleEngineWhenSemanticClean = false;
  c.DisableSemanticEngines = true;  // let the rule set decide alone
  auto r = run(browser("GET", "/search?id=1%27%20OR%20%271%27%3D%271%27%20union%20select%201%2C2--"), c);
  // Accepts "log" as well as "block", so the test does not depend on the exact score the matched
  // rules add up to.
  EXPECT_NE(r.Action, "allow") << r.Message;
  EXPECT_EQ(r.AnalyzeMethod, "rule_based");
  EXPECT_FALSE(r.RuleIDs.empty());
  EXPECT_NE(std::find(r.Categories.begin(), r.Categories.end(), "SQLi"), r.Categories.end());
}

// A document with no semantic families (no categories) so that the rule
// stage and its boosts can be driven by fixed rule ids.
constexpr std::string_view kRuleOnlyDoc = R"({
  "categories": {"SQLi": {"base_score": 100, "confidence": 1.0, "sensitivity": 1},
                 "XSS": {"base_score": 60, "confidence": 1.0, "sensitivity": 1}},
  "thresholds": {"block": 150, "log": 50},
  "bot_protection": {"enabled": true, "mode": "score", "base_score": 50, "ua_blocklist": ["EvilScanner"]},
  "block_policy": {"enabled": false}
})";

// Rule 942100 counts as SQLi, worth 100 in this document, and the bot check in score mode adds its
// base score of 50. The sum of 150 equals the block threshold, so reaching the threshold is enough
// to block. Neither part would block alone.
TEST(Analyze, BotScoreBoostBlocks) {
  auto lr = parse(kRuleOnlyDoc);
  auto c = ConfigFromLoadResult(lr, std::make_shared<FakeWAF>(std::vector<int64_t>{942100}), 2);
  auto req = browser("GET", "/x");
  // The blocklist entry is "EvilScanner", so the match has to work on part of the agent string,
  // not on the whole of it.
  req.UserAgent = "EvilScanner/1.0";
  req.Headers["User-Agent"] = {req.UserAgent};
  auto r = run(req, c);
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.AnalyzeMethod, "bot");
  EXPECT_EQ(r.Score, 150);
  EXPECT_EQ(r.MatchDetail.rfind("bot:", 0), 0u) << r.MatchDetail;
  EXPECT_EQ(r.Categories, (std::vector<std::string>{"SQLi", "Bot"}));
  EXPECT_EQ(r.Message, "Request blocked: SQLi, Bot.");
}

TEST(Analyze, HybridBoost) {
  // Semantic SQL finding below the semantic threshold (base score 80), rule score 100.
  auto lr = parse(R"({
    "categories": {"SQLi": {"base_score": 80, "confidence": 1.0, "sensitivity": 1}},
    "thresholds": {"block": 150, "log": 50}})");
  // Rows are keyed by the leading digits of the rule id: 942100 / 1000 = 942.
  lr.RuleMap[942] = {"SQLi", 100, 1, 1.0};
  auto c = ConfigFromLoadResult(lr, std::make_shared<FakeWAF>(std::vector<int64_t>{942100}), 2);
  auto r = run(browser("GET", "/search?q=1%27%20UNION%20SELECT%20a%2Cb%20FROM%20users--%20"), c);
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.AnalyzeMethod, "hybrid");
  EXPECT_EQ(r.Score, 150);  // 150/3 + max(80, 100)
  EXPECT_EQ(r.MatchDetail.rfind("hybrid:sql:", 0), 0u) << r.MatchDetail;
  EXPECT_EQ(r.CWE, "CWE-89");

  // The SQL family's base score comes from the rule map's SQLi row, so put
  // the rule hit in another file: semantic 80, rule 60.
  lr.RuleMap[942] = {"SQLi", 80, 1, 1.0};
  lr.RuleMap[941] = {"XSS", 60, 1, 1.0};
  // The edited rows need a new configuration, because the cached scan settings are a snapshot
  // taken when they were computed.
  auto low = ConfigFromLoadResult(lr, std::make_shared<FakeWAF>(std::vector<int64_t>{941100}), 2);
  auto l = run(browser("GET", "/search?q=1%27%20UNION%20SELECT%20a%2Cb%20FROM%20users--%20"), low);
  // 130 lies between the log threshold of 50 and the block threshold of 150. The method stays
  // "rule_based" because the boost did not carry the score over the block threshold.
  EXPECT_EQ(l.Action, "log");
  EXPECT_EQ(l.AnalyzeMethod, "rule_based");
  EXPECT_EQ(l.Score, 130);  // 50 + max(80, 60): raised, still below the threshold
}

TEST(Analyze, CategoryDisabledLog) {
  // SQL is the only family and its base score is 0: a finding is logged, not blocked.
  AnalyzeConfig c;
  // Needed for the last request of this test: the skip is off by default, so the clean /about goes
  // on to the rule stage, where the empty id list gives "allow". The configuration is otherwise
  // left at its defaults, with no rule map and no cached scan settings.
  c.WAF = std::make_shared<FakeWAF>(std::vector<int64_t>{});
  auto r = run(browser("GET", "/search?q=1%27%20UNION%20SELECT%20a%2Cb%20FROM%20users--%20"), c);
  EXPECT_EQ(r.Action, "log");
  EXPECT_EQ(r.AnalyzeMethod, "semantic");
  EXPECT_EQ(r.Message, "Request allowed; logged (category disabled).");
  EXPECT_EQ(r.Categories, std::vector<std::string>{"SQLi"});
  EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(run(browser("GET", "/about"), c).Action, "allow");
}

TEST(Analyze, EscalationToTemporaryBlock) {
  auto clock = std::make_shared<base::FakeClock>();
  auto lr = parse(engine::builtinRuleMapJSON);
  // The loaded record is const and shared, so the test edits a copy and puts that in its place.
  // Keeping the non-const pointer allows the key fields to be changed further down.
  auto policy = std::make_shared<engine::BlockPolicyConfig>(*lr.BlockPolicy);
  policy->BlockAfterNBlocks = 3;
  policy->BlockDurationSec = 600;
  lr.BlockPolicy = policy;
  auto c = ConfigFromLoadResult(lr, std::make_shared<CountingWAF>(), 2, nullptr, clock);
  auto attack = browser("GET", "/search?q=1%27%20UNION%20SELECT%20a%2Cb%20FROM%20users--%20");
  // Blocks one and two are below the limit of 3, so they carry no end time. The third reaches it
  // and gets now + 600 s, an exact value because the fake clock stands still.
  EXPECT_TRUE(domain::IsZero(run(attack, c).BlockUntil));
  EXPECT_TRUE(domain::IsZero(run(attack, c).BlockUntil));
  auto third = run(attack, c);
  EXPECT_EQ(third.Message, "Request blocked; temporary block applied (exceeded threshold).");
  EXPECT_EQ(third.BlockUntil, clock->Now().wall + 600s);

  auto benign = browser("GET", "/about");
  auto refused = run(benign, c);
  EXPECT_EQ(refused.Action, "block");
  EXPECT_EQ(refused.Message, "blocked by policy (temporary block window)");
  EXPECT_EQ(refused.Categories, std::vector<std::string>{"Policy"});
  // A refusal inside the window reports the original end time; it does not push the end further
  // out.
  EXPECT_EQ(refused.BlockUntil, third.BlockUntil);

  // One second past the 600 s window, so the same client is let in again.
  clock->Advance(601s);
  EXPECT_EQ(run(benign, c).Action, "allow");

  // An empty key (no such header) never escalates: unrelated clients would share it.
  policy->KeyFields = {"header:X-Client-Id"};
  // Five blocks are more than the limit of 3, so a shared empty key would have escalated within
  // this loop.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(domain::IsZero(run(attack, c).BlockUntil));
}

// The two stages in a row give Analyze's result for every request, and the
// first stage never runs the rule engine. Each side runs the whole table on
// a fresh configuration (fresh flood and block stores), so stateful checks
// (the flood limit, the escalation) meet the same history on both.
TEST(Analyze, TwoStagesGiveAnalyzesResult) {
  // Both sides read this one clock and it is never advanced, which lets BlockUntil be compared for
  // exact equality.
  auto clock = std::make_shared<base::FakeClock>();
  auto lr = parse(engine::builtinRuleMapJSON);
  auto flood = std::make_shared<engine::L7FloodConfig>(*lr.L7Flood);
  flood->MaxRequests = 3;
  lr.L7Flood = flood;
  auto policy = std::make_shared<engine::BlockPolicyConfig>(*lr.BlockPolicy);
  // With a limit of 2, the second SQLi row opens the window and the benign row after it is
  // refused.
  policy->BlockAfterNBlocks = 2;
  lr.BlockPolicy = policy;
  // Only the path exceptions are taken from this small document; the other sections stay built in.
  lr.PathExceptions = parse(R"({"path_exceptions":[
      {"path":"/static/","disable_semantic":true,"disable_rule_based":true},
      {"path":"/legacy/","disable_semantic":true},
      {"path":"/upload","match":"exact","body_size_limit":16}]})").PathExceptions;

  struct Case {
    const char* name;
    IncomingRequest req;
    bool needsRuleEngine;
    const char* action;  // what Analyze decides: the table reaches each outcome it names
  };
  auto from = [](std::string addr, IncomingRequest r) {
    r.RemoteAddr = std::move(addr);
    return r;
  };
  auto bigBody = browser("POST", "/api/items");
  // 6 << 20 is 6291456 bytes. Body itself stays empty, so the limit has to act on the declared
  // size.
  bigBody.BodySize = 6 << 20;  // over the built-in 5M limit
  auto form = [](IncomingRequest r) {
    r.Headers["Content-Type"] = {"application/x-www-form-urlencoded"};
    return r;
  };
  const std::string sqli = "/search?q=1%27%20UNION%20SELECT%20username%2C%20password%20FROM%20users--%20";
  // Semantic scanning is off under /legacy/, so this attack can be caught by the rule engine
  // alone.
  const std::string ruleOnly = "/legacy/search?id=1%27%20OR%20%271%27%3D%271%27%20union%20select%201%2C2--";
  std::vector<Case> cases = {
      {"benign GET", browser("GET", "/products/42?page=2&sort=price"), false, "allow"},
      {"benign form POST", form(browser("POST", "/account", "name=Ada+Lovelace&city=London")), false, "allow"},
      {"SQLi in the query", from("203.0.113.5", browser("GET", sqli)), false, "block"},
      {"SQLi again: escalates", from("203.0.113.5", browser("GET", sqli)), false, "block"},
      {"benign in the block window", from("203.0.113.5", browser("GET", "/about")), false, "block"},
      {"XSS in a form body",
       form(browser("POST", "/comment", "text=%3Cscript%3Ealert(document.cookie)%3C%2Fscript%3E")), false, "block"},
      {"body over the limit", bigBody, false, "block"},
      {"body over the path's limit", browser("POST", "/upload", "a=0123456789abcdefghij"), false, "block"},
      {"flood 1", from("198.51.100.80", browser("GET", "/a")), false, "allow"},
      {"flood 2", from("198.51.100.80", browser("GET", "/b")), false, "allow"},
      {"flood 3", from("198.51.100.80", browser("GET", "/c")), false, "allow"},
      {"flood 4: refused", from("198.51.100.80", browser("GET", "/d")), false, "block"},
      {"path with both engines off", browser("GET", "/static/x?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E"), false, "allow"},
      {"rule engine only: attack", browser("GET", ruleOnly), true, "block"},
      {"rule engine only: benign", browser("GET", "/legacy/page?id=7"), true, "allow"},
  };

  auto whole = std::make_shared<CountingWAF>();
  auto split = std::make_shared<CountingWAF>();
  const AnalyzeConfig wholeCfg = ConfigFromLoadResult(lr, whole, 2, nullptr, clock);
  const AnalyzeConfig splitCfg = ConfigFromLoadResult(lr, split, 2, nullptr, clock);
  // Every case but those that share a history on purpose comes from an
  // address of its own, out of reach of the flood limit.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].req.RemoteAddr == "198.51.100.23") cases[i].req.RemoteAddr = "192.0.2." + std::to_string(i + 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisResult want = run(c.req, wholeCfg);
    EXPECT_EQ(want.Action, c.action) << want.Message;
    // The counter grows over the whole table, so each row compares with its value just before the
    // first stage.
    const int before = split->calls.load();
    auto first = AnalyzeFirstStage(c.req, splitCfg);
    EXPECT_EQ(split->calls.load(), before) << "the first stage ran the rule engine";
    // An ASSERT rather than an EXPECT, because std::get below would throw if the variant held the
    // other alternative.
    ASSERT_EQ(std::holds_alternative<RuleStage>(first), c.needsRuleEngine);
    AnalysisResult got = c.needsRuleEngine ? AnalyzeRuleStage(base::Context(), c.req, splitCfg, std::get<RuleStage>(first))
                                           : std::get<AnalysisResult>(first);
    EXPECT_EQ(got.Action, want.Action);
    EXPECT_EQ(got.Score, want.Score);
    EXPECT_EQ(got.RuleIDs, want.RuleIDs);
    EXPECT_EQ(got.Categories, want.Categories);
    EXPECT_EQ(got.BlockUntil, want.BlockUntil);
    EXPECT_EQ(got.Message, want.Message);
    EXPECT_EQ(got.AnalyzeMethod, want.AnalyzeMethod);
    EXPECT_EQ(got.MatchDetail, want.MatchDetail);
    EXPECT_EQ(got.MatchSource, want.MatchSource);
    EXPECT_EQ(got.CWE, want.CWE);
    EXPECT_EQ(got.MITRETechniques, want.MITRETechniques);
  }
  // Equal totals show that Analyze asks the engine exactly as often as the two stages do.
  EXPECT_EQ(split->calls.load(), whole->calls.load());
}

TEST(Analyze, ConcurrentRequestsGiveSerialResults) {
  auto c = builtin(std::make_shared<CountingWAF>());
  std::vector<IncomingRequest> reqs = {
      browser("GET", "/search?q=1%27%20UNION%20SELECT%20a%2Cb%20FROM%20users--%20"),
      browser("GET", "/products?page=3"),
      browser("POST", "/comment", "text=%3Cscript%3Ealert(document.cookie)%3C%2Fscript%3E"),
      browser("GET", "/download?file=..%2F..%2F..%2Fetc%2Fpasswd"),
  };
  std::vector<AnalysisResult> want;
  for (auto& r : reqs) {
    // want.size() grows by one per pass, so the requests get addresses ending in 1 to 4 and do not
    // share a client history.
    r.RemoteAddr = "203.0.113." + std::to_string(want.size() + 1);
    want.push_back(run(r, c));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> ts;
  // 8 threads times 10 rounds gives 80 more runs of each request after the serial one. The
  // built-in flood limit has to let them through, or the benign request would turn from "allow" to
  // "block".
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        for (size_t k = 0; k < reqs.size(); ++k) {
          auto got = run(reqs[k], c);
          if (got.Action != want[k].Action || got.Score != want[k].Score || got.MatchSource != want[k].MatchSource)
            ++mismatches;
        }
    });
  // The threads use the configuration, the requests and the expected results by reference, so they
  // must all end before the count is read and those locals go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quarn::application
