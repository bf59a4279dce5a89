/*
 * Sends whole requests through Analyze and checks which policy check decides the verdict, with the
 * rule analyzer and the country lookup replaced by fakes. A test writes its policy as JSON, turns
 * it into a configuration with config(), builds clients with req() and calls run(). Counters and
 * block windows live on between calls that share a configuration, so within a test the order and
 * number of run() calls are part of the expectation. Tests that depend on time running out pass a
 * FakeClock and advance it by hand.
 */
#include <gtest/gtest.h>

#include "internal/application/analyze.h"
#include "internal/application/executor_config.h"

namespace quarn::application {
namespace {

using domain::AnalysisResult;
using domain::IncomingRequest;
using namespace std::chrono_literals;

// Matches no rule for any request, so a refusal in these tests can't come from rule matching.
class NoRules : public domain::WAFAnalyzer {
 public:
  base::Result<std::vector<int64_t>> Analyze(const base::Context&, const IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

// Covers the four outcomes a lookup can have: a code that needs trimming and upper-casing before
// it equals "FR", a clean code, an error, and an empty string for every other address.
class FakeGeo : public domain::GeoLookup {
 public:
  base::Result<std::string> Country(const std::string& ip) override {
    if (ip == "203.0.113.9") return std::string(" fr ");
    if (ip == "198.51.100.7") return std::string("DE");
    if (ip == "192.0.2.66") return base::Error("lookup failed");
    return std::string();
  }
};

AnalyzeConfig config(std::string_view doc, std::shared_ptr<base::Clock> clock = nullptr) {
  auto lr = engine::parseRuleMapJSON(doc);
  EXPECT_TRUE(lr.ok()) << lr.error().message();
  return ConfigFromLoadResult(lr.value(), std::make_shared<NoRules>(), 2, std::make_shared<FakeGeo>(),
                              std::move(clock));
}

// The default client must stay unremarkable: a browser User-Agent with the usual headers, and an
// address FakeGeo has no country for. Tests then change only the property they are about.
IncomingRequest req(std::string uri, std::string remote = "198.51.100.23") {
  IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.RemoteAddr = std::move(remote);
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";
  r.Headers = {{"User-Agent", {r.UserAgent}}, {"Accept", {"*/*"}}, {"Accept-Language", {"en"}}};
  return r;
}

AnalysisResult run(const IncomingRequest& r, const AnalyzeConfig& c) { return Analyze(base::Context(), r, c); }

// Checks the shape shared by plain policy refusals: exactly one category, and no rule IDs or CWE.
// Bot refusals are checked separately because they also carry a score and match details.
void expectRefused(const AnalysisResult& r, const std::string& category, const std::string& method,
                   const std::string& message) {
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.Categories, std::vector<std::string>{category});
  EXPECT_EQ(r.AnalyzeMethod, method);
  EXPECT_EQ(r.Message, message);
  EXPECT_TRUE(r.RuleIDs.empty());
  EXPECT_TRUE(r.CWE.empty());
}

TEST(PolicyChecks, BodyLimits) {
  auto c = config(R"({"request_body_limit": 1024,
    "path_exceptions": [{"path": "/upload/small", "body_size_limit": 100}]})");
  auto at = req("/api");
  // The limit is inclusive: 1024 bytes pass, and the byte added next makes 1025 and is refused.
  at.Body.assign(1024, 'a');
  EXPECT_EQ(run(at, c).Action, "allow");
  at.Body.push_back('a');
  expectRefused(run(at, c), "BodyLimit", "body_limit", "Request body exceeds configured limit");

  auto declared = req("/api");
  // Body stays empty here, so the declared size alone has to trigger the limit.
  declared.BodySize = 5000000;  // binary body not passed on
  expectRefused(run(declared, c), "BodyLimit", "body_limit", "Request body exceeds configured limit");

  auto path = req("/upload/small/x");
  // 101 bytes is far below the global 1024 but over the 100 set for this path, which also covers
  // what lies beneath it. The sibling /upload/big keeps the global limit.
  path.Body.assign(101, 'b');
  expectRefused(run(path, c), "BodyLimit", "body_limit", "Request body exceeds path-specific size limit");
  auto other = req("/upload/big");
  other.Body.assign(101, 'b');
  EXPECT_EQ(run(other, c).Action, "allow");
}

// The key is the address alone, so /a, /b and /c add to one count and the third request exceeds
// the maximum of 2. Another address starts its own count.
TEST(PolicyChecks, FloodLimitPerClient) {
  auto c = config(R"({"l7_flood": {"enabled": true, "max_requests": 2, "window_sec": 60, "key_fields": ["remote_addr"]}})");
  EXPECT_EQ(run(req("/a"), c).Action, "allow");
  EXPECT_EQ(run(req("/b"), c).Action, "allow");
  expectRefused(run(req("/c"), c), "L7Flood", "policy", "L7 HTTP flood: request rate exceeded");
  EXPECT_EQ(run(req("/c", "198.51.100.99"), c).Action, "allow");
}

TEST(PolicyChecks, KeyFields) {
  auto r = req("/");
  r.Headers["X-Api-Key"] = {"k-1"};
  // Field names are trimmed and the header prefix and name match in any case. Parts are joined
  // with a NUL byte.
  EXPECT_EQ(blockPolicyKey(r, {"user_agent", " header: x-api-key "}), r.UserAgent + std::string(1, '\0') + "k-1");
  r.Headers.erase("X-Api-Key");
  // A missing header still contributes an empty part, so the separator remains and the key differs
  // from one built from user_agent alone.
  EXPECT_EQ(blockPolicyKey(r, {"user_agent", "HEADER:X-Api-Key"}), r.UserAgent + std::string(1, '\0'));
  // Plain field names, unlike header names, are case-sensitive: "Host" gives nothing while "host"
  // works. An empty name adds neither a part nor a separator, and an empty list falls back to the
  // remote address.
  EXPECT_EQ(blockPolicyKey(r, {"Host"}), "");
  EXPECT_EQ(blockPolicyKey(r, {"", "host"}), "shop.example");
  EXPECT_EQ(blockPolicyKey(r, {}), r.RemoteAddr);
}

TEST(PolicyChecks, GeoRules) {
  auto c = config(R"({"geo": {"allow_ips": ["198.51.100.0/24"], "block_ips": ["198.51.100.23", "192.0.2.0/24"],
                              "block_countries": ["FR"]}})");
  EXPECT_EQ(run(req("/", "198.51.100.23"), c).Action, "allow") << "an allowed IP skips the other geo rules";
  expectRefused(run(req("/", "192.0.2.10"), c), "Geo", "geo", "Request blocked: geoblocking (IP or range not allowed).");
  expectRefused(run(req("/", "203.0.113.9"), c), "Geo", "geo", "Request blocked: geoblocking (country not allowed).");
  EXPECT_EQ(run(req("/", "203.0.113.50"), c).Action, "allow") << "empty country code passes";

  // DE is in both lists, so the first expectation shows that the allow list takes precedence. FR
  // is refused merely for being absent from it.
  auto allowDE = config(R"({"geo": {"allow_countries": ["DE"], "block_countries": ["DE"]}})");
  EXPECT_EQ(run(req("/", "198.51.100.7"), allowDE).Action, "allow");
  expectRefused(run(req("/", "203.0.113.9"), allowDE), "Geo", "geo",
                "Request blocked: geoblocking (country not allowed).");
  EXPECT_EQ(run(req("/", "192.0.2.66"), allowDE).Action, "allow") << "a failed lookup passes";
}

TEST(PolicyChecks, ForwardedForHeaderCannotSpoofTheClientAddress) {
  auto c = config(R"({"geo": {"allow_countries": ["DE"]},
    "path_exceptions": [{"path": "/admin", "ip_rules": {"mode": "allowlist", "ips": ["10.0.0.0/8"]}}]})");
  auto r = req("/", "203.0.113.9");             // a French client...
  r.Headers["X-Forwarded-For"] = {"198.51.100.7, 10.0.0.1"};  // ...claiming a German address
  EXPECT_EQ(run(r, c).Action, "block");
  EXPECT_EQ(clientIPForGeo(r), "203.0.113.9");

  auto admin = req("/admin/panel", "198.51.100.7");
  admin.Headers["X-Forwarded-For"] = {"10.0.0.5"};
  expectRefused(run(admin, c), "PathIPRule", "policy", "IP not in path allowlist");
}

TEST(PolicyChecks, PathIPRules) {
  auto c = config(R"({"path_exceptions": [
      {"path": "/internal", "ip_rules": {"mode": "allowlist", "ips": ["198.51.100.0/24"]}},
      {"path": "/public", "ip_rules": {"mode": "blocklist", "ips": ["198.51.100.23"]}},
      {"path": "/odd", "ip_rules": {"mode": "Allowlist", "ips": ["10.0.0.1"]}}]})");
  EXPECT_EQ(run(req("/internal/x"), c).Action, "allow");
  expectRefused(run(req("/internal/x", "203.0.113.1"), c), "PathIPRule", "policy", "IP not in path allowlist");
  expectRefused(run(req("/public/x"), c), "PathIPRule", "policy", "IP blocked by path rule");
  EXPECT_EQ(run(req("/odd"), c).Action, "allow") << "modes compare exactly";
}

TEST(PolicyChecks, BotBlockMode) {
  auto c = config(R"({"bot_protection": {"enabled": true, "mode": "block", "base_score": 40, "ua_blocklist": ["sqlmap"]}})");
  auto bot = req("/");
  bot.UserAgent = "sqlmap/1.7";
  // req() stores the agent both as a field and as a header, so both are replaced to keep the
  // request consistent.
  bot.Headers["User-Agent"] = {bot.UserAgent};
  auto r = run(bot, c);
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.Categories, std::vector<std::string>{"Bot"});
  EXPECT_EQ(r.AnalyzeMethod, "bot");
  EXPECT_EQ(r.Score, 40);
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(r.Message.rfind("bot detected: ", 0), 0u) << r.Message;
  EXPECT_EQ(r.MatchSource, "header:User-Agent");
  EXPECT_FALSE(r.MatchDetail.empty());
  EXPECT_EQ(run(req("/"), c).Action, "allow");
}

TEST(PolicyChecks, LoginProtection) {
  auto clock = std::make_shared<base::FakeClock>();
  auto c = config(R"({"path_exceptions": [
      {"path": "/login", "match": "exact", "login_protection": {"enabled": true, "max_attempts": 3,
        "window_sec": 60, "lockout_sec": 300, "by_ip": true, "methods": ["POST"]}},
      {"path": "/api/token", "login_protection": {"enabled": true, "max_attempts": 1, "window_sec": 60,
        "identifier_field": "user", "by_ip": true}}]})",
                  clock);
  auto login = req("/login");
  login.Method = "POST";
  // Three attempts use up max_attempts, and the fourth is refused and starts the lockout.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(login, c).Action, "allow") << i;
  expectRefused(run(login, c), "LoginProtection", "policy", "Login attempt limit exceeded");
  auto get = req("/login");
  EXPECT_EQ(run(get, c).Action, "allow") << "GET is not a login method here";
  auto otherQuery = req("/login?next=/cart");
  otherQuery.Method = "POST";
  EXPECT_EQ(run(otherQuery, c).Action, "allow") << "another URI is another login scope";
  // One second past the 300-second lockout, which also outlasts the 60-second counting window.
  clock->Advance(301s);
  EXPECT_EQ(run(login, c).Action, "allow");

  auto noIdentifier = req("/api/token");
  noIdentifier.Method = "POST";
  noIdentifier.Body = "password=x";
  // Three requests would exceed this path's max_attempts of 1 if they were counted. Even with
  // by_ip set, a body lacking the identifier field counts for nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(noIdentifier, c).Action, "allow") << "no identifier: nothing counted";
  auto withIdentifier = noIdentifier;
  withIdentifier.Body = "user=alice&password=x";
  EXPECT_EQ(run(withIdentifier, c).Action, "allow");
  EXPECT_EQ(run(withIdentifier, c).Action, "block");
}

TEST(PolicyChecks, OrderOfChecks) {
  auto clock = std::make_shared<base::FakeClock>();
  auto c = config(R"({"request_body_limit": 10,
    "block_policy": {"enabled": true, "block_after_n_blocks": 1, "block_duration_sec": 60, "key_fields": ["remote_addr"]},
    "geo": {"block_ips": ["198.51.100.23"]},
    "bot_protection": {"enabled": true, "mode": "block", "ua_blocklist": ["Firefox"]}})",
                  clock);
  // The store is keyed by the policy key, which for remote_addr alone is the bare address. This
  // opens a 30-second window directly, without provoking a block first.
  c.BlockStore->SetBlockUntil("198.51.100.23", clock->Now().wall + 30s);
  auto big = req("/");
  // 11 bytes exceed the limit of 10, while the block window, geo and bot rules would each refuse
  // this request too. Each later step removes the check that just answered, to reveal the next.
  big.Body.assign(11, 'x');
  EXPECT_EQ(run(big, c).Categories, std::vector<std::string>{"BodyLimit"}) << "body limit comes first";
  EXPECT_EQ(run(req("/"), c).Categories, std::vector<std::string>{"Policy"}) << "block window before geo and bot";
  clock->Advance(31s);
  // Expecting Geo also shows that the two earlier refusals opened no 60-second block, since that
  // would still be running after 31 seconds.
  EXPECT_EQ(run(req("/"), c).Categories, std::vector<std::string>{"Geo"}) << "geo before bot";
  EXPECT_EQ(run(req("/", "203.0.113.77"), c).Categories, std::vector<std::string>{"Bot"});
}

TEST(PolicyChecks, BothEnginesOffOnAPath) {
  auto c = config(R"({"path_exceptions": [{"path": "/static", "disable_semantic": true, "disable_rule_based": true}]})");
  // The query decodes to a quote followed by a union select, input meant for the engines that are
  // switched off. The method and message tell this early exit from an ordinary pass.
  auto r = run(req("/static/app.js?q=1%27%20union%20select%201--"), c);
  EXPECT_EQ(r.Action, "allow");
  EXPECT_EQ(r.AnalyzeMethod, "policy");
  EXPECT_EQ(r.Message, "path exception: WAF engines disabled for this path");
}

}  // namespace
}  // namespace quarn::application
