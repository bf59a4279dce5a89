// The request gate end to end: a per-route listener opened by a bundle
// applied in the test, a recording origin, netset files in a temporary
// directory, a loopback siteverify service, and the pages' own scripts run
// under Node.js. Loopback is a trusted proxy, so X-Real-IP picks the
// client's address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "internal/agent/decision/queue.h"
#include "internal/agent/gate/challenge/js_runner_test.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using gate::challenge::testing::formFields;
using gate::challenge::testing::PageScriptRunner;
using gate::challenge::testing::scenarioFor;
using gate::challenge::testing::solvePuzzle;
using testing::Answer;
using testing::OK;
using testing::Recorded;
using testing::TestOrigin;

[[maybe_unused]] ::testing::Environment* const kTables =
    ::testing::AddGlobalTestEnvironment(new testsupport::EngineTables);

// Ends in CRLF, so tests add further header lines such as from() or a Cookie by plain
// concatenation.
const std::string kChromeHeaders =
    "Host: shop.example\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html\r\nAccept-Language: en\r\nSec-Fetch-Mode: navigate\r\n";
// Carries its own User-Agent line, so tests that use it write Host and Accept by hand rather than
// add it to kChromeHeaders, which would send two User-Agent headers.
const std::string kGooglebot = "User-Agent: Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)\r\n";

std::string from(const std::string& ip) { return "X-Real-IP: " + ip + "\r\n"; }

// Pops with a zero wait until the process-wide queue gives nothing. Because this consumes the
// records, a later size check counts just the requests made since the previous drain.
std::vector<decision::decisionRecord> drainRecords() {
  std::vector<decision::decisionRecord> out;
  while (auto r = decision::DecisionQueue().Pop(0ns)) out.push_back(std::move(*r));
  return out;
}

// Tests call start() with a challenge configuration, then talk to the listener through get() and
// verify(). origin_, analyses_ and the decision queue show how far a request got: answered by the
// gate, analysed, or forwarded.
class GateThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the XXXXXX in place, so the template has to be a mutable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "gate-proxy-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "level1.netset") << "# level 1\n198.51.100.0/24\n";
    std::ofstream(dir_ / "level2.netset") << "# level 2\n203.0.113.0/24\n";
    // The queue outlives a test, so records left by an earlier one would spoil the counts here.
    drainRecords();
  }
  void TearDown() override {
    // The listeners close before the fixture lets go of the proxy. This has to happen here:
    // analyses_ is declared after proxy_ and would be destroyed before it, while the analysis
    // observer still writes to it.
    if (proxy_) proxy_->shutdownPerRoutes();
    proxy_.reset();
    // The error_code overload reports a failed removal without throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The proxy, with the reputation lists loaded and one application on a
  // per-route listener whose global rule map carries `challenge`.
  void start(const base::Json& challenge, std::vector<std::string> goodBotCIDRs = {},
             std::optional<gate::challengegate::SiteverifySettings> siteverify = std::nullopt) {
    ProxyOptions o = testing::offline();
    if (siteverify) o.gate.siteverify = *siteverify;
    // Counts analyses, so a test can tell a request stopped at the gate (0) from one that went on
    // to the rules. The observer captures the fixture, which therefore has to outlive the proxy's
    // requests.
    o.observeAnalysis = [this](const domain::IncomingRequest&) { analyses_++; };
    auto p = newInlineProxy(base::Context(), "", std::make_shared<runtime::ExecutorHolder>(testing::globalExecutor()),
                            (dir_ / "level1.netset").string(), (dir_ / "level2.netset").string(), std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
    // The lists may not be loaded yet when the proxy is returned, so this polls for up to 2000 x
    // 10 ms = 20 s. Check gives 0 for an address it does not know and 2 for one from the level-1
    // file.
    for (int i = 0; i < 2000 && proxy_->ipRep->Check("198.51.100.1") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(proxy_->ipRep->Check("198.51.100.1"), 2);

    // Takes the whole built-in rule map and sets just its challenge key, so the real attack rules
    // stay in force behind the gate.
    auto doc = base::ParseJSON(engine::builtinRuleMapJSON);
    ASSERT_TRUE(doc.ok());
    (*doc)["challenge"] = challenge;
    bundle::Bundle b;
    b.Generation = 1;
    b.RulesJSON = doc->dump();
    b.GoodBotCIDRs = std::move(goodBotCIDRs);
    bundle::BundleApp a;
    a.AppID = "shop";
    a.ListenHost = "127.0.0.1";
    // A new port for each start(); get() and verify() read it from port_, so they reach the latest
    // listener.
    port_ = testing::freePort();
    a.ListenPort = port_;
    a.Upstream = origin_.url();
    a.Mode = "block";
    b.Apps = {a};
    applyBundle(*proxy_, b);
    // Confirms that the bundle took effect: one listener is open and the published executor has a
    // challenge section. Without these checks a rejected bundle would show up later as puzzling
    // request failures.
    ASSERT_EQ(proxy_->perRoutes.size(), 1u);
    ASSERT_NE(proxy_->exec->Load()->Challenge, nullptr);
  }

  Answer get(const std::string& target, const std::string& headers) {
    return testing::roundTrip(port_, testing::request("GET", target, headers));
  }
  // The caller's headers must end in CRLF, as the Content-Type line is joined straight onto them.
  Answer verify(const std::map<std::string, std::string>& fields, const std::string& headers) {
    std::vector<std::pair<std::string, std::string>> pairs(fields.begin(), fields.end());
    return testing::roundTrip(port_, testing::request("POST", "/_quarn/challenge/verify",
                                                      headers + "Content-Type: application/x-www-form-urlencoded\r\n",
                                                      base::EncodeForm(pairs)));
  }
  // What the page's script posts, run under Node.js (env: browser facts).
  std::map<std::string, std::string> scriptPost(const std::string& page, const base::Json& env = base::Json::object()) {
    base::Json sc = scenarioFor(page);
    sc["env"] = env;
    base::Json r = runner_.run(sc);
    std::map<std::string, std::string> out;
    // A function with a return value cannot use ASSERT, so a bad run is recorded here and the next
    // line returns an empty map before the submit is indexed.
    EXPECT_TRUE(r.is_object() && r["errors"].empty() && r["submits"].size() == 1) << r.dump();
    if (!r.is_object() || r["submits"].size() != 1) return out;
    for (auto& [k, v] : r["submits"][0]["fields"].items()) out[k] = v.get<std::string>();
    return out;
  }

  std::filesystem::path dir_;
  // Echoes the target, so a body of "origin /x" proves that the answer came from the origin and
  // which path it saw.
  TestOrigin origin_{[](const Recorded& r) { return OK("origin " + r.target); }};
  std::shared_ptr<inlineProxy> proxy_;
  int port_ = 0;
  std::atomic<int> analyses_{0};
  PageScriptRunner runner_;
  testsupport::LogCapture log_;
};

// The secret and lifetime reappear in the tests: proxy-secret signs a cookie by hand and is sent
// to the Turnstile service, and 120 becomes Max-Age=120.
base::Json jsChallenge(std::string type = "js_challenge") {
  return {{"enabled", true}, {"type", type}, {"secret_key", "proxy-secret"}, {"cookie_ttl_sec", 120}};
}

TEST_F(GateThroughProxy, TheJavaScriptCheckIssuesTheCookieForItsAddress) {
  ASSERT_EQ(runner_.missing(), "");
  ASSERT_NO_FATAL_FAILURE(start(jsChallenge()));
  Answer page = get("/account?tab=2", kChromeHeaders + from("192.0.2.10"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("X-Quarn-Mitigated"), "challenge");
  // The page came from the gate alone: nothing was forwarded and no rule ran.
  EXPECT_EQ(origin_.requestCount(), 0u);
  EXPECT_EQ(analyses_.load(), 0);
  auto records = drainRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Action, "challenge");
  EXPECT_EQ(records[0].MatchDetail, "bot_challenge");
  EXPECT_EQ(records[0].Categories, std::vector<std::string>{"BotChallenge"});
  EXPECT_EQ(records[0].RemoteIP, "192.0.2.10");
  EXPECT_EQ(records[0].URI, "/account?tab=2");

  auto fields = scriptPost(page.body);
  // The page carries the original target with its query, so the visitor returns to the same place
  // after passing.
  EXPECT_EQ(fields["redirect"], "/account?tab=2");
  EXPECT_EQ(fields["hless"], "0");
  // Taken before the post, so the cookie's expiry cannot be earlier than this moment plus the
  // lifetime, give or take the rounding to seconds.
  const auto before = std::chrono::system_clock::now();
  Answer passed = verify(fields, kChromeHeaders + from("192.0.2.10"));
  ASSERT_EQ(passed.status, 302) << passed.body;
  EXPECT_EQ(passed.header("Location"), "/account?tab=2");
  EXPECT_EQ(passed.header("Cache-Control"), "no-store");
  EXPECT_EQ(passed.body, "");
  EXPECT_TRUE(drainRecords().empty());  // the verification records nothing
  const std::string cookie = passed.header("Set-Cookie");
  std::smatch m;
  // The value is expiry:address:64 hex digits. Group 1 is the whole value, sent back below as the
  // cookie; group 2 is the expiry in Unix seconds. The match also shows that no Secure attribute
  // is set on this plain HTTP request.
  ASSERT_TRUE(std::regex_match(cookie, m,
                               std::regex("_quarn_ch=((\\d+):192\\.0\\.2\\.10:[0-9a-f]{64}); Path=/; Max-Age=120; "
                                          "HttpOnly; SameSite=Lax")))
      << cookie;
  const int64_t expiry = std::stoll(m[2]);
  // With a start at second 1000 this gives 1120, and the checks accept 1119 to 1125, leaving room
  // for rounding and a slow machine.
  const int64_t want = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() + 120;
  EXPECT_GE(expiry, want - 1);
  EXPECT_LE(expiry, want + 5);

  const std::string jar = "Cookie: _quarn_ch=" + m[1].str() + "\r\n";
  Answer through = get("/account?tab=2", kChromeHeaders + from("192.0.2.10") + jar);
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, "origin /account?tab=2");
  EXPECT_EQ(origin_.requestCount(), 1u);
  // The same cookie from another address is challenged again, since the address is part of the
  // value; the origin's count stays at 1.
  Answer other = get("/account?tab=2", kChromeHeaders + from("192.0.2.11") + jar);
  EXPECT_EQ(other.header("X-Quarn-Mitigated"), "challenge");
  EXPECT_EQ(origin_.requestCount(), 1u);

  // A headless browser gets the puzzle; solved from its pictures, it clears.
  auto headless = scriptPost(page.body, {{"webdriver", true}});
  EXPECT_EQ(headless["hless"], "1");
  Answer puzzle = verify(headless, kChromeHeaders + from("192.0.2.12"));
  // A 200 with a further page, where the ordinary browser above got a 302 and its cookie.
  ASSERT_EQ(puzzle.status, 200);
  EXPECT_EQ(puzzle.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(puzzle.header("X-Quarn-Mitigated"), "");
  auto pf = formFields(puzzle.body);
  EXPECT_EQ(pf["ct"], "adaptive");
  EXPECT_EQ(pf["stage"], "2");
  pf["clicked"] = solvePuzzle(puzzle.body);
  // The upper-case HTTPS checks that the scheme is compared without regard to case; it is what
  // adds Secure to the cookie below.
  Answer cleared = verify(pf, kChromeHeaders + from("192.0.2.12") + "X-Forwarded-Proto: HTTPS\r\n");
  EXPECT_EQ(cleared.status, 302);
  EXPECT_NE(cleared.header("Set-Cookie").find(":192.0.2.12:"), std::string::npos);
  EXPECT_NE(cleared.header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
}

// With click_puzzle the first page is already the puzzle, so no script has to run.
TEST_F(GateThroughProxy, PuzzleKinds) {
  ASSERT_NO_FATAL_FAILURE(start(jsChallenge("click_puzzle")));
  Answer page = get("/p", kChromeHeaders + from("192.0.2.20"));
  ASSERT_EQ(page.status, 200);
  auto f = formFields(page.body);
  const std::string answer = solvePuzzle(page.body);
  // Picks an answer that is sure to be wrong: "1" when the solution is "0", otherwise "0".
  f["clicked"] = answer == "0" ? "1" : "0";
  Answer wrong = verify(f, kChromeHeaders + from("192.0.2.20"));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Incorrect selection \xE2\x80\x94 please try again."), std::string::npos);
  // Goes back to the first page's fields: a wrong attempt does not use that page up, and its right
  // answer still clears.
  f = formFields(page.body);
  f["clicked"] = answer;
  EXPECT_EQ(verify(f, kChromeHeaders + from("192.0.2.20")).status, 302);

  // Off: the verification is not found.
  auto off = jsChallenge();
  off["enabled"] = false;
  proxy_.reset();
  ASSERT_NO_FATAL_FAILURE(start(off));
  Answer none = verify({{"token", "x"}}, kChromeHeaders);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "not found");
}

TEST_F(GateThroughProxy, ReputationAndGoodBotSteps) {
  auto cfg = jsChallenge();
  // Reputation is on, but only level 1 has its block switch, so level 2 falls to the forced
  // challenge.
  cfg["ip_rep_enabled"] = true;
  cfg["ip_rep_block_level1"] = true;
  ASSERT_NO_FATAL_FAILURE(start(cfg, {"192.0.2.128/25"}));
  // Signed with the configured secret for the very address that sends it, so when it fails to pass
  // below, the reputation step is the reason and not a bad cookie.
  auto cookie = proxy_->challengeGate->signer().GenerateChallengeCookieWithTTL("proxy-secret", "203.0.113.5", 1h);
  ASSERT_TRUE(cookie.ok());

  // Level 1 with its switch: the block page, no analysis, no forward.
  Answer blocked = get("/", kChromeHeaders + from("198.51.100.5"));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(analyses_.load(), 0);
  EXPECT_EQ(origin_.requestCount(), 0u);
  auto records = drainRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Action, "block");
  EXPECT_EQ(records[0].MatchDetail, "iprep_level1");

  // Level 2 without its switch: a challenge despite a good-bot name and a
  // valid cookie.
  Answer forced = get("/", "Host: shop.example\r\nAccept: text/html\r\n" + kGooglebot + from("203.0.113.5") +
                               "Cookie: _quarn_ch=" + *cookie + "\r\n");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(forced.header("X-Quarn-Mitigated"), "challenge");
  records = drainRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].MatchDetail, "iprep_challenge");
  // The extra IPReputation category separates this from an ordinary challenge, which records
  // BotChallenge alone.
  EXPECT_EQ(records[0].Categories, (std::vector<std::string>{"BotChallenge", "IPReputation"}));
  EXPECT_EQ(analyses_.load(), 0);

  // A good-bot name with an attack: not challenged, but analysed and blocked.
  Answer attack = get("/products?id=1%27%20union%20select%201%2C2%2Cpassword%20from%20users--",
                      "Host: shop.example\r\nAccept: text/html\r\n" + kGooglebot + from("192.0.2.1"));
  EXPECT_EQ(attack.status, 403);
  EXPECT_EQ(attack.header("X-Quarn-Mitigated"), "");
  // The first analysis of this test; the blocked and the challenged request both ended before the
  // rules.
  EXPECT_EQ(analyses_.load(), 1);

  // An address of the bundle's good-bot ranges: forwarded unchallenged.
  Answer goodBot = get("/", kChromeHeaders + from("192.0.2.200"));
  EXPECT_EQ(goodBot.status, 200);
  EXPECT_EQ(goodBot.body, "origin /");
  EXPECT_TRUE(log_.Contains("[goodbot] loaded 1 IPv4 ranges from control plane bundle"));
  Answer outside = get("/", kChromeHeaders + from("192.0.2.100"));
  EXPECT_EQ(outside.header("X-Quarn-Mitigated"), "challenge");

  // Challenges disabled: the level-2 address is analysed and forwarded.
  cfg["enabled"] = false;
  proxy_.reset();
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  // Clears the one analysis counted through the earlier proxy.
  analyses_ = 0;
  Answer plain = get("/", kChromeHeaders + from("203.0.113.5"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("X-Quarn-Mitigated"), "");
  EXPECT_EQ(analyses_.load(), 1);
  // Level 1 still blocks: the switch does not depend on challenges.
  EXPECT_EQ(get("/", kChromeHeaders + from("198.51.100.5")).status, 403);
}

TEST_F(GateThroughProxy, TurnstileAgainstTheService) {
  quarn::testsupport::httpstub::Server service;
  std::atomic<bool> stall{false};
  // The posted token decides the verdict: "good" succeeds and everything else is refused. While
  // stall is set, the handler holds the connection until the service stops or 60 s pass.
  service.Set("/siteverify", [&](const quarn::testsupport::httpstub::Request& r, quarn::testsupport::httpstub::Conn& c) {
    if (stall) {
      c.WaitStop(60s);
      return;
    }
    c.Respond(200, base::Contains(r.body, "response=good") ? R"({"success":true})" : R"({"success":false})");
  });
  gate::challengegate::SiteverifySettings sv;
  sv.turnstileURL = service.URL("/siteverify");
  sv.hcaptchaURL = service.URL("/siteverify");
  sv.limit = 60s;  // generous for a loaded machine; the stall ends when the service stops
  auto cfg = jsChallenge("turnstile");
  cfg["site_key"] = "site-1";
  ASSERT_NO_FATAL_FAILURE(start(cfg, {}, sv));

  Answer page = get("/t", kChromeHeaders + from("192.0.2.30"));
  ASSERT_NE(page.body.find("cf-turnstile"), std::string::npos);
  const std::string nonce = formFields(page.body)["nonce"];
  EXPECT_EQ(verify({{"token", "good"}, {"redirect", "/t"}}, kChromeHeaders + from("192.0.2.30")).status, 302);
  auto sent = service.Requests().back();
  // The service gets the visitor's address from X-Real-IP, not the loopback peer, and the
  // configured secret_key as its secret.
  EXPECT_EQ(sent.body, "remoteip=192.0.2.30&response=good&secret=proxy-secret");

  // The page's nonce posted as an adaptive first stage still asks the service.
  Answer downgrade = verify({{"ct", "adaptive"}, {"token", nonce + "|x"}, {"redirect", "/t"}},
                            kChromeHeaders + from("192.0.2.30"));
  EXPECT_EQ(downgrade.status, 200);
  EXPECT_NE(downgrade.body.find("cf-turnstile"), std::string::npos);
  // The second request proves that the service was asked; its refusal, not a local check, brought
  // the widget back.
  EXPECT_EQ(service.Requests().size(), 2u);

  // A stalled service holds up no other request; when its call fails, the
  // visitor gets a fresh widget page.
  stall = true;
  std::thread slow([&] {
    Answer a = verify({{"token", "good"}}, kChromeHeaders + from("192.0.2.31"));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("cf-turnstile"), std::string::npos);
  });
  // Waits until the stalled call, the third after the two above, has reached the service. Without
  // this the next request could finish before anything was stalled and prove nothing.
  EXPECT_TRUE(service.WaitForRequests("/siteverify", 3));
  Answer meanwhile = get("/t", kChromeHeaders + from("192.0.2.32"));
  EXPECT_EQ(meanwhile.header("X-Quarn-Mitigated"), "challenge");
  // Has to come before the join: stopping ends the held call, which lets the slow visitor's
  // request finish.
  service.Stop();
  slow.join();
}

}  // namespace
}  // namespace quarn::agent::proxy
