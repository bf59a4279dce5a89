/*
 * Tests the gate from the decision to challenge through to the clearance redirect, then the
 * siteverify calls and the pool that runs them. Requests are built in memory, and verification
 * answers are caught by a recording exchange that can wait for a pool thread. Tests of multi-step
 * flows read the form fields out of one served page and post them back as the next request, as a
 * browser would. CAPTCHA cases run against a stub service on loopback whose reply is chosen by the
 * token. Waits for other threads have a time limit, so a lost answer shows up as a failure and not
 * as a hang.
 */
#include "internal/agent/gate/challengegate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/agent/gate/challenge/js_runner_test.h"
#include "internal/base/cookie.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engine/tables/tables.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::agent::gate::challengegate {
namespace {

using namespace std::chrono_literals;
using challenge::BufferedResponse;
using challenge::testing::formFields;
using challenge::testing::solvePuzzle;
using testsupport::httpstub::Conn;
using testsupport::httpstub::Server;

// Builds the engine tables once, before the first test runs, and reports a failed build as a fatal
// failure.
class Tables : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(engine::BuildEngineTables().ok()); }
};
// Registered during static initialisation, before the tests start. GoogleTest owns and deletes the
// object; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const kTables = ::testing::AddGlobalTestEnvironment(new Tables);

// Lower-cased, it holds "mozilla/", "chrome/" and "safari/", so isBotLike holds it to the
// fetch-header rule.
constexpr std::string_view kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
// The visitor's address in most tests. Cookies are bound to it, and the cookie test expects to
// find it inside the value.
constexpr std::string_view kIP = "203.0.113.7";

// Sets just the method, target and headers, which is all the gate decision tests need.
httpserver::Request get(std::string target, httpserver::Headers headers = {}) {
  httpserver::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// A configuration as the rule-map reader leaves it.
std::shared_ptr<engine::ChallengeConfig> config(std::string type = "js_challenge") {
  // Defaults and preparation run before the pointer is returned, so a field that a test changes
  // afterwards reaches the gate exactly as set.
  auto c = std::make_shared<engine::ChallengeConfig>();
  c->Enabled = true;
  c->Type = std::move(type);
  c->SecretKey = "gate-secret";
  engine::applyChallengeDefaults(*c);
  engine::PrepareChallengeCfg(c.get());
  return c;
}

TEST(ChallengeGate, SkippableRequests) {
  // The first rows turn on the last dot of the path: ".PNG" matches after lower-casing,
  // "/app.js.html" ends in ".html", and "/a.b/c" yields ".b/c". The /_quarn/ rows need decoding,
  // cleaning or URL parsing before the prefix shows; "/a/../_quarn//x", for instance, becomes
  // "/_quarn/x".
  const struct {
    std::string target;
    httpserver::Headers headers;
    bool skip;
  } cases[] = {
      {"/logo.PNG", {}, true},
      {"/app.js.html", {}, false},
      {"/font.woff2?v=3", {}, true},
      {"/a.b/c", {}, false},
      {"/_quarn/x", {}, true},
      {"/%5Fquarn/x", {}, true},
      {"/_quarn/", {}, true},
      {"/a/../_quarn//x", {}, true},
      {"/_quarnx", {}, false},
      {"http://shop.example/_quarn/x?y", {}, true},
      {"/", {{"X-Requested-With", "xmlhttprequest"}}, true},
      {"/", {{"Accept", "application/json"}}, true},
      {"/", {{"Accept", "*/*"}}, true},
      {"/", {{"Accept", ""}}, false},
      {"/", {{"Accept", "text/html,application/xhtml+xml"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isChallengeSkippable(get(c.target, c.headers)), c.skip) << c.target;
}

TEST(ChallengeGate, BotLikeRequests) {
  const httpserver::Header lang{"Accept-Language", "en"};
  // Each row isolates one rule. The crawler is a bot without a language and passes with one, since
  // it matches no tool marker and doesn't claim to be a browser. Chrome passes with either fetch
  // header and fails with neither.
  const struct {
    const char* name;
    httpserver::Headers headers;
    bool bot;
  } cases[] = {
      {"no user agent", {lang}, true},
      {"curl", {{"User-Agent", "curl/8.5.0"}, lang}, true},
      {"tool marker in any case", {{"User-Agent", "Python-Requests/2.31"}, lang}, true},
      {"no language", {{"User-Agent", "MyCrawler/1.0"}}, true},
      {"crawler with language", {{"User-Agent", "MyCrawler/1.0"}, lang}, false},
      {"chrome with fetch headers", {{"User-Agent", std::string(kChrome)}, lang, {"Sec-Fetch-Mode", "navigate"}}, false},
      {"chrome with one fetch header", {{"User-Agent", std::string(kChrome)}, lang, {"Sec-Fetch-Site", "none"}}, false},
      {"chrome without fetch headers", {{"User-Agent", std::string(kChrome)}, lang}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isBotLike(get("/", c.headers)), c.bot) << c.name;
}

// Fails every read without filling the buffer, which brings out the paths where a page can't be
// built.
class FailingRandom final : public challenge::RandomSource {
 public:
  base::Error Read(std::span<uint8_t>) const override { return base::Error("entropy gone"); }
};

TEST(ChallengeGate, DecisionSteps) {
  ChallengeGate gate;
  auto cfg = config();
  auto onBot = config();
  onBot->Trigger = "on_bot_detect";
  auto sim = config();
  sim->Simulation = true;
  auto off = config();
  off->Enabled = false;
  reputation::goodBotIPChecker bots({});
  bots.LoadFromCIDRs({"66.249.64.0/19"});

  // All configurations here share one secret, so this cookie is validly signed for the simulation
  // row too, and that row is challenged because of Simulation alone.
  auto cookie = gate.signer().GenerateChallengeCookieWithTTL(cfg->SecretKey, kIP, 1h);
  // Correctly signed but for another address, so the row that uses it fails on the address and not
  // on the signature.
  auto foreign = gate.signer().GenerateChallengeCookieWithTTL(cfg->SecretKey, "198.51.100.9", 1h);
  ASSERT_TRUE(cookie.ok() && foreign.ok());
  const httpserver::Header ua{"User-Agent", std::string(kChrome)};
  const httpserver::Header html{"Accept", "text/html"};
  const httpserver::Header lang{"Accept-Language", "en"};
  const httpserver::Header fetch{"Sec-Fetch-Mode", "navigate"};
  const httpserver::Header googlebot{"User-Agent", "Mozilla/5.0 (compatible; Googlebot/2.1)"};

  // Several rows come in pairs that differ only in being forced: good bots and cookie holders are
  // let through when unforced and challenged when forced. A null or disabled configuration and a
  // JSON request stay unchallenged even when forced.
  const struct {
    const char* name;
    const engine::ChallengeConfig* cfg;
    httpserver::Headers headers;
    std::string ip;
    bool forced;
    bool served;
  } cases[] = {
      {"no configuration", nullptr, {ua, html}, "203.0.113.7", true, false},
      {"disabled, even forced", off.get(), {ua, html}, "203.0.113.7", true, false},
      {"browser without cookie", cfg.get(), {ua, html}, "203.0.113.7", false, true},
      {"json never, even forced", cfg.get(), {ua, {"Accept", "application/json"}}, "203.0.113.7", true, false},
      {"good bot by name", cfg.get(), {googlebot, html}, "203.0.113.7", false, false},
      {"good bot by name, forced", cfg.get(), {googlebot, html}, "203.0.113.7", true, true},
      {"good bot by address", cfg.get(), {ua, html}, "66.249.64.1", false, false},
      {"good bot by address, forced", cfg.get(), {ua, html}, "66.249.64.1", true, true},
      {"trigger: browser", onBot.get(), {ua, html, lang, fetch}, "203.0.113.7", false, false},
      {"trigger: browser without fetch headers", onBot.get(), {ua, html, lang}, "203.0.113.7", false, true},
      {"trigger: curl with language", onBot.get(), {{"User-Agent", "curl/8.5.0"}, html, lang}, "203.0.113.7", false, true},
      {"trigger: curl with */*", onBot.get(), {{"User-Agent", "curl/8.5.0"}, {"Accept", "*/*"}}, "203.0.113.7", true,
       false},
      {"valid cookie", cfg.get(), {ua, html, {"Cookie", "a=1; _quarn_ch=" + *cookie}}, "203.0.113.7", false, false},
      {"valid cookie, forced", cfg.get(), {ua, html, {"Cookie", "_quarn_ch=" + *cookie}}, "203.0.113.7", true, true},
      {"cookie of another address", cfg.get(), {ua, html, {"Cookie", "_quarn_ch=" + *foreign}}, "203.0.113.7", false,
       true},
      {"only the first cookie counts", cfg.get(), {ua, html, {"Cookie", "_quarn_ch=x; _quarn_ch=" + *cookie}},
       "203.0.113.7", false, true},
      {"simulation ignores the cookie", sim.get(), {ua, html, {"Cookie", "_quarn_ch=" + *cookie}}, "203.0.113.7", false,
       true},
  };
  for (const auto& c : cases) {
    // A new writer for each row, so touched() below speaks for that row alone.
    BufferedResponse w;
    const bool served = gate.serveChallengeIfNeeded(get("/shop", c.headers), w, c.cfg, c.ip, c.forced, &bots);
    EXPECT_EQ(served, c.served) << c.name;
    // A false answer must leave the writer untouched, because the caller goes on to handle the
    // request normally.
    EXPECT_EQ(w.touched(), c.served) << c.name;
    if (served) {
      // Stops here if the header is absent, before the next line would dereference null.
      ASSERT_NE(w.Header("X-Quarn-Mitigated"), nullptr) << c.name;
      EXPECT_EQ(*w.Header("X-Quarn-Mitigated"), "challenge");
    }
  }
}

TEST(ChallengeGate, PageOfEachKindWithTheRequestURIAsTarget) {
  ChallengeGate gate;
  // The JavaScript and adaptive kinds share a marker because both begin with the same check; the
  // other kinds have one of their own.
  const struct {
    std::string type;
    std::string marker;  // something only that kind's page holds
  } cases[] = {
      {"js_challenge", "name=\"hless\""},
      {"JS_Challenge", "name=\"hless\""},  // an unknown kind: the JavaScript check
      {"adaptive", "name=\"hless\""},
      {"click_puzzle", "name=\"clicked\""},
      {"turnstile", "cf-turnstile"},
      {"hcaptcha", "h-captcha"},
  };
  for (const auto& c : cases) {
    auto cfg = config(c.type);
    BufferedResponse w;
    ASSERT_TRUE(gate.serveChallengeIfNeeded(get("/cart?id=2", {{"Accept", "text/html"}}), w, cfg.get(), kIP, false,
                                            nullptr));
    EXPECT_EQ(w.status(), 200) << c.type;
    EXPECT_NE(w.body().find(c.marker), std::string::npos) << c.type;
    // The query must survive in the form, otherwise the visitor would come back to a cart without
    // its id.
    EXPECT_EQ(formFields(w.body())["redirect"], "/cart?id=2") << c.type;
  }
  auto cfg = config();
  BufferedResponse empty;
  // An empty target must turn into "/" in the form. The request has no Accept header either, which
  // doesn't exempt it.
  ASSERT_TRUE(gate.serveChallengeIfNeeded(get(""), empty, cfg.get(), kIP, false, nullptr));
  EXPECT_EQ(formFields(empty.body())["redirect"], "/");

  // The random source fails: still a challenge, with no body.
  ChallengeGate broken({}, std::make_shared<challenge::Signer>(base::SystemClock(), std::make_shared<FailingRandom>()));
  BufferedResponse w;
  // The call still returns true: a page that can't be built must not let the request through
  // unchallenged.
  ASSERT_TRUE(broken.serveChallengeIfNeeded(get("/"), w, cfg.get(), kIP, false, nullptr));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(*w.Header("X-Quarn-Mitigated"), "challenge");
}

TEST(ChallengeGate, ClearanceCookie) {
  // A clock the test controls makes the expiry predictable and lets it pass without waiting.
  auto clock = std::make_shared<base::FakeClock>();
  ChallengeGate gate({}, std::make_shared<challenge::Signer>(clock));
  const int64_t now = 1700000000;
  // The lifetime is listed apart from the TTL because they differ when the TTL is 0: the cookie
  // then has no Max-Age, but its signed expiry is still 3600 seconds away.
  const struct {
    int64_t ttl;
    bool secure;
    std::string attrs;
    int64_t lifetime;
  } cases[] = {
      {120, false, "; Path=/; Max-Age=120; HttpOnly; SameSite=Lax", 120},
      {120, true, "; Path=/; Max-Age=120; HttpOnly; Secure; SameSite=Lax", 120},
      {0, false, "; Path=/; HttpOnly; SameSite=Lax", 3600},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg->CookieTTLSec = c.ttl;
    BufferedResponse w;
    ASSERT_TRUE(gate.setChallengeCookieAndRedirect(w, *cfg, kIP, "/account?tab=2", c.secure).ok());
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(*w.Header("Location"), "/account?tab=2");
    EXPECT_EQ(*w.Header("Cache-Control"), "no-store");
    EXPECT_EQ(w.body(), "");
    const std::string set = *w.Header("Set-Cookie");
    // The value starts with the expiry in Unix seconds and the address. For a TTL of 120 the
    // expiry is 1700000000 + 120 = 1700000120.
    const std::string prefix = "_quarn_ch=" + std::to_string(now + c.lifetime) + ":203.0.113.7:";
    ASSERT_EQ(set.rfind(prefix, 0), 0u) << set;
    // The signature is 64 lower-case hex digits, and what follows it must equal the row's
    // attributes exactly, order included.
    const std::string sig = set.substr(prefix.size(), 64);
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos) << set;
    EXPECT_EQ(set.substr(prefix.size() + 64), c.attrs);
    // The name and its equals sign take 10 characters, and the value ends at the first semicolon.
    const std::string value = set.substr(10, set.find(';') - 10);
    EXPECT_TRUE(gate.hasValidChallengeCookie(get("/", {{"Cookie", "_quarn_ch=" + value}}), *cfg, kIP));
    // One second past the lifetime, 121 seconds for the first row, must be enough to end the
    // clearance.
    clock->Advance(std::chrono::seconds(c.lifetime + 1));
    EXPECT_FALSE(gate.hasValidChallengeCookie(get("/", {{"Cookie", "_quarn_ch=" + value}}), *cfg, kIP));
    // Turns the clock back so that the next row's expiry is again counted from the same start.
    clock->Advance(-std::chrono::seconds(c.lifetime + 1));
  }
  EXPECT_FALSE(cookieSecure(get("/"), false));
  EXPECT_TRUE(cookieSecure(get("/"), true));
  EXPECT_TRUE(cookieSecure(get("/", {{"X-Forwarded-Proto", "HTTPS"}}), false));
  EXPECT_FALSE(cookieSecure(get("/", {{"X-Forwarded-Proto", "http"}}), false));
}

// An exchange that keeps its answer for the test.
class RecordingExchange final : public httpserver::Exchange {
 public:
  // Owns the request, so the reference that request() returns stays valid as long as the exchange
  // does.
  explicit RecordingExchange(httpserver::Request r) : req_(std::move(r)) {}
  httpserver::Request& request() override { return req_; }
  // May run on a pool thread while the test waits, hence the lock. The first answer is kept and
  // later ones are dropped.
  void Respond(httpserver::Response r) override {
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_ = std::move(r);
    cv_.notify_all();
  }
  // The verification path answers through Respond alone, so the streaming calls do nothing here.
  void StartStream(int, httpserver::Headers) override {}
  void Write(std::string, std::function<void(bool)>) override {}
  void End() override {}
  bool ClientGone() const override { return false; }

  // Returns at once when the answer is already there, as it is for kinds judged on the calling
  // thread. After the bound it returns an empty optional.
  std::optional<httpserver::Response> wait(std::chrono::seconds bound = 30s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  httpserver::Request req_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<httpserver::Response> answer_;
};

// An absent header gives "", so comparing with "" checks that a header was not sent. The helper of
// the same name in gate.cpp is local to that file and doesn't clash.
std::string headerOf(const httpserver::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

class Verification : public ::testing::Test {
 protected:
  // Posts one form and waits for its answer, whether it comes at once or from the pool, so callers
  // treat all kinds alike.
  httpserver::Response post(const ChallengeGate& gate, std::shared_ptr<const engine::ChallengeConfig> cfg,
                            const std::string& body, httpserver::Headers headers = {}, bool tls = false) {
    httpserver::Request r;
    r.method = "POST";
    r.target = "/_quarn/challenge/verify";
    r.headers = std::move(headers);
    r.body = body;
    auto ex = std::make_shared<RecordingExchange>(std::move(r));
    gate.handleChallengeVerify(ex, std::move(cfg), std::string(kIP), tls);
    auto a = ex->wait();
    // Doesn't stop the test: a lost answer is reported with its form, and the default response
    // returned below lets the caller's checks run on.
    EXPECT_TRUE(a.has_value()) << body;
    return a.value_or(httpserver::Response{});
  }
  httpserver::Response post(std::shared_ptr<const engine::ChallengeConfig> cfg, const std::string& body,
                            httpserver::Headers headers = {}, bool tls = false) {
    return post(gate_, std::move(cfg), body, std::move(headers), tls);
  }

  // Makes a token that passes the JavaScript check: a fresh nonce, a bar and any text for the
  // proof. It is escaped because it goes into a form body.
  std::string nonceToken(const engine::ChallengeConfig& cfg) {
    auto n = gate_.signer().GenerateChallengeNonce(cfg.SecretKey);
    EXPECT_TRUE(n.ok());
    return base::QueryEscape(*n + "|proof-not-read");
  }

  // Has the default siteverify addresses, which are the public services. CAPTCHA answers are
  // therefore posted to gates built on the stub instead.
  ChallengeGate gate_;
};

TEST_F(Verification, OffAndMalformedForms) {
  auto off = config();
  off->Enabled = false;
  // Covers both ways a challenge can be off: no configuration at all, and one that is disabled.
  for (const auto& cfg : {std::shared_ptr<engine::ChallengeConfig>(), off}) {
    auto a = post(cfg, "token=x");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(headerOf(a, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "not found");
  }
  // A broken percent escape and a semicolon used as a separator both make the parser report an
  // error. The JSON content type changes nothing, since the body is parsed as a form regardless.
  for (const char* bad : {"a=%zz", "token=1;x=2"}) {
    auto a = post(config(), bad, {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(headerOf(a, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "bad request");
  }
}

TEST_F(Verification, RedirectTargetsAndSecure) {
  auto cfg = config();
  // Each row but the last must end at "/". The empty row also shows that an empty first value
  // counts: the second field, "/other", is not used in its place.
  const struct {
    std::string posted;
    std::string location;
  } cases[] = {
      {"//x", "/"},
      {"/\\x", "/"},
      {"http://x", "/"},
      {"", "/"},
      {"/\t/x", "/"},
      {"/a\r\nSet-Cookie: x", "/"},
      {"/a\x7f", "/"},
      {"/account?tab=2", "/account?tab=2"},
  };
  for (const auto& c : cases) {
    // The field is sent as a browser encodes it; only the first value counts.
    auto a = post(cfg, "token=" + nonceToken(*cfg) + "&redirect=" + base::QueryEscape(c.posted) + "&redirect=%2Fother");
    EXPECT_EQ(a.status, 302) << c.posted;
    EXPECT_EQ(headerOf(a, "Location"), c.location) << c.posted;
  }
  // The rows are a plain connection, a TLS connection, and a plain one whose forwarded scheme is
  // HTTPS in capitals.
  const struct {
    httpserver::Headers headers;
    bool tls;
    bool secure;
  } secure[] = {{{}, false, false}, {{}, true, true}, {{{"X-Forwarded-Proto", "HTTPS"}}, false, true}};
  for (const auto& s : secure) {
    auto a = post(cfg, "token=" + nonceToken(*cfg), s.headers, s.tls);
    // The closing semicolon can be expected because SameSite follows Secure in the cookie.
    EXPECT_EQ(base::Contains(headerOf(a, "Set-Cookie"), "; Secure;"), s.secure);
  }
}

TEST_F(Verification, JavaScriptCheckFailuresAndTheHeadlessPuzzle) {
  auto cfg = config();
  // No "|": a fresh JavaScript page carrying the posted target.
  auto nobar = post(cfg, "token=" + base::QueryEscape("abc:1:sig") + "&redirect=%2Fback");
  EXPECT_EQ(nobar.status, 200);
  // That header marks pages served by the gate decision, not those given in reply to a posted
  // answer.
  EXPECT_EQ(headerOf(nobar, "X-Quarn-Mitigated"), "");
  auto fields = formFields(nobar.body);
  EXPECT_EQ(fields["redirect"], "/back");
  // The hless field is found on the JavaScript page and not on the puzzle, so it tells which page
  // came back.
  EXPECT_TRUE(fields.count("hless"));

  // hless=1: the second-stage puzzle, then its right answer clears.
  auto puzzle = post(cfg, "token=" + nonceToken(*cfg) + "&hless=1&redirect=%2Fback");
  ASSERT_EQ(puzzle.status, 200);
  EXPECT_EQ(headerOf(puzzle, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerOf(puzzle, "Cache-Control"), "no-store, no-cache, must-revalidate");
  fields = formFields(puzzle.body);
  // These two fields send the next post into the adaptive branch, although the site's configured
  // kind is the JavaScript check.
  EXPECT_EQ(fields["ct"], "adaptive");
  EXPECT_EQ(fields["stage"], "2");
  // Works out the answer from the page itself. An empty result means no puzzle could be solved,
  // and the later posts would prove nothing.
  const std::string answer = solvePuzzle(puzzle.body);
  ASSERT_FALSE(answer.empty());
  auto wrong = post(cfg, "ct=adaptive&stage=2&token=" + base::QueryEscape(fields["token"]) +
                             "&sig=" + fields["sig"] + "&clicked=9&redirect=%2Fback");
  // A wrong click shows the puzzle again with the message and stays in stage 2, instead of going
  // back to the first check.
  EXPECT_NE(wrong.body.find(std::string(kIncorrectSelection)), std::string::npos);
  EXPECT_EQ(formFields(wrong.body)["stage"], "2");
  auto right = post(cfg, "ct=adaptive&stage=2&token=" + base::QueryEscape(fields["token"]) + "&sig=" + fields["sig"] +
                             "&clicked=" + base::QueryEscape(answer) + "&redirect=%2Fback");
  EXPECT_EQ(right.status, 302);
  EXPECT_EQ(headerOf(right, "Location"), "/back");
  EXPECT_EQ(headerOf(right, "Set-Cookie").rfind("_quarn_ch=", 0), 0u);
}

TEST_F(Verification, AdaptiveAndClickPuzzleKinds) {
  auto adaptive = config("adaptive");
  // A valid first stage always gets the puzzle, whatever hless says.
  for (const char* hless : {"0", "1", ""}) {
    // In the adaptive branch hless is not read, so all three values must lead to the same puzzle.
    auto a = post(adaptive, "token=" + nonceToken(*adaptive) + "&hless=" + hless);
    EXPECT_EQ(formFields(a.body)["stage"], "2") << hless;
  }
  // A failed first stage: a fresh first-stage page.
  auto failed = post(adaptive, "token=bogus%7Cx");
  // The pair of checks tells the stages apart: the first-stage page has hless and no stage field.
  EXPECT_TRUE(formFields(failed.body).count("hless"));
  EXPECT_FALSE(formFields(failed.body).count("stage"));

  // A wrong click_puzzle answer: the stand-alone page, not the custom one.
  auto puzzle = config("click_puzzle");
  // The marker word shows which page was served, and the placeholder is where the widget goes.
  puzzle->CustomClickPuzzleHTML = "<html><body>CUSTOM {{QUARN_INJECT}}</body></html>";
  BufferedResponse first;
  ASSERT_TRUE(gate_.serveChallengeIfNeeded(get("/"), first, puzzle.get(), kIP, false, nullptr));
  EXPECT_NE(first.body().find("CUSTOM"), std::string::npos);
  auto f = formFields(first.body());
  // An empty click is a wrong answer. The reply must then be the stand-alone page without the
  // marker word.
  auto wrong = post(puzzle, "token=" + base::QueryEscape(f["token"]) + "&sig=" + f["sig"] + "&clicked=");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(headerOf(wrong, "Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(wrong.body.find("CUSTOM"), std::string::npos);
  EXPECT_NE(wrong.body.find("Incorrect selection \xE2\x80\x94 please try again."), std::string::npos);
  // Solved from the custom page served first, which shows that the widget inside it carries a
  // complete, working puzzle.
  auto right = post(puzzle, "token=" + base::QueryEscape(f["token"]) + "&sig=" + f["sig"] +
                                "&clicked=" + base::QueryEscape(solvePuzzle(first.body())));
  EXPECT_EQ(right.status, 302);

  // Simulation: the simulation page instead of the cookie.
  auto sim = config();
  sim->Simulation = true;
  auto s = post(sim, "token=" + nonceToken(*sim) + "&redirect=%2Fx");
  EXPECT_EQ(s.status, 200);
  // In simulation a passed check must not hand out clearance.
  EXPECT_EQ(headerOf(s, "Set-Cookie"), "");
  EXPECT_NE(s.body.find("Simulation Mode"), std::string::npos);

  // The random source fails: 200 and an empty body.
  ChallengeGate broken({}, std::make_shared<challenge::Signer>(base::SystemClock(), std::make_shared<FailingRandom>()));
  // The token has no bar, so the check fails and a fresh page is due. Building that page fails as
  // well, which leaves the empty one.
  auto e = post(broken, config(), "token=bogus");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
}

// A siteverify service on loopback: answers by the token it gets.
class FakeSiteverify {
 public:
  FakeSiteverify() {
    // Both services get the same handler, so one table of tokens can serve for either kind.
    for (const char* path : {"/turnstile", "/hcaptcha"}) {
      srv_.Set(path, [](const testsupport::httpstub::Request& r, Conn& c) {
        auto form = base::ParseQuery(r.body);
        std::string token;
        for (const auto& [k, v] : form.pairs) {
          if (k == "response") token = v;
        }
        // The token picks the reply. "pass-400" must still count as a pass, so neither the status
        // nor the letter case of the key may decide. "string" has success as text and not as a
        // boolean. "huge" is valid JSON that says true, so its size of over 70000 bytes is the
        // reason to refuse it. "stall" holds the connection until the server stops or 60 seconds
        // pass, and other tokens get an empty 500.
        if (token == "pass") c.Respond(200, R"({"success":true,"hostname":"x"})");
        else if (token == "pass-400") c.Respond(400, R"({"Success":true})");
        else if (token == "false") c.Respond(200, R"({"success":false})");
        else if (token == "string") c.Respond(200, R"({"success":"true"})");
        else if (token == "html") c.Respond(200, "<html>oops</html>");
        else if (token == "huge") c.Respond(200, R"({"success":true,"pad":")" + std::string(70000, 'x') + "\"}");
        else if (token == "stall") c.WaitStop(60s);
        else c.Respond(500, "");
      });
    }
  }
  // Calls that should succeed get a generous bound: a loaded machine must not
  // turn them into failures. The stall tests shorten it.
  SiteverifySettings settings(std::chrono::milliseconds limit = 60s) const {
    // The addresses point at this object's server, so the object must outlive the gates that use
    // them.
    SiteverifySettings s;
    s.turnstileURL = srv_.URL("/turnstile");
    s.hcaptchaURL = srv_.URL("/hcaptcha");
    s.limit = limit;
    return s;
  }
  Server& server() { return srv_; }

 private:
  Server srv_;
};

TEST(Siteverify, AnswersOfTheService) {
  FakeSiteverify fake;
  ChallengeGate gate(fake.settings());
  // The last token is unknown to the stub and so draws its empty 500 reply.
  const struct {
    const char* token;
    bool ok;
  } cases[] = {{"pass", true}, {"pass-400", true}, {"false", false}, {"string", false},
               {"html", false}, {"huge", false},   {"500", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(gate.verifyTurnstileToken(c.token, "sk", kIP), c.ok) << c.token;
    EXPECT_EQ(gate.verifyHCaptchaToken(c.token, "sk", kIP), c.ok) << c.token;
  }
  // A stalled service fails at the bound.
  ChallengeGate impatient(fake.settings(300ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(impatient.verifyTurnstileToken("stall", "sk", kIP));
  // The limit is 300 ms and the stub would stall for 60 seconds. 20 seconds leaves room for a slow
  // machine and still shows that the limit ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Counted first, so the comparison below proves that an empty token or secret never reaches the
  // service.
  const size_t calls = fake.server().Requests().size();
  EXPECT_FALSE(gate.verifyTurnstileToken("", "sk", kIP));
  EXPECT_FALSE(gate.verifyTurnstileToken("pass", "", kIP));
  EXPECT_EQ(fake.server().Requests().size(), calls);
  // The very first call of the test, with the token "pass", is used to check the request's exact
  // form. The body's fields are in alphabetical order.
  auto first = fake.server().Requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/turnstile");
  EXPECT_EQ(first.body, "remoteip=203.0.113.7&response=pass&secret=sk");
  EXPECT_EQ(first.Header("Content-Type"), "application/x-www-form-urlencoded");

  // Covers a connection that fails outright, as opposed to a service that answers badly or not at
  // all.
  testsupport::httpstub::ClosedPort closed;
  SiteverifySettings dead;
  dead.turnstileURL = closed.URL("/x");
  EXPECT_FALSE(ChallengeGate(dead).verifyTurnstileToken("pass", "sk", kIP));
  // The remaining checks pin the defaults that a gate built without settings would use.
  EXPECT_EQ(SiteverifySettings{}.limit, 10s);
  EXPECT_EQ(SiteverifySettings{}.turnstileURL, "https://challenges.cloudflare.com/turnstile/v0/siteverify");
  EXPECT_EQ(SiteverifySettings{}.hcaptchaURL, "https://api.hcaptcha.com/siteverify");
}

// Adds nothing of its own; it gives the CAPTCHA tests their own suite name while they share the
// posting helpers.
class CaptchaVerification : public Verification {};

TEST_F(CaptchaVerification, PassFailAndTheAdaptiveDowngrade) {
  FakeSiteverify fake;
  ChallengeGate gate(fake.settings());
  ChallengeGate impatient(fake.settings(300ms));
  for (const char* kind : {"turnstile", "hcaptcha"}) {
    auto cfg = config(kind);
    // Text found on the page of that kind, used below to see that a failed visitor gets the same
    // widget again.
    const std::string widget = std::string(kind) == "turnstile" ? "cf-turnstile" : "h-captcha";
    auto ok = post(gate, cfg, "token=pass&redirect=%2Fpaid");
    EXPECT_EQ(ok.status, 302) << kind;
    EXPECT_EQ(headerOf(ok, "Location"), "/paid");
    // Three ways to fail: the service refuses, its answer can't be read, or it doesn't answer in
    // time. Each must lead to a new page that keeps the redirect target.
    for (const char* token : {"false", "html", "stall"}) {
      // The stalled token goes to the gate with the 300 ms limit; the others keep the generous
      // one, so a slow machine can't fail them.
      auto a = post(token == std::string("stall") ? impatient : gate, cfg,
                    std::string("token=") + token + "&redirect=%2Fpaid");
      EXPECT_EQ(a.status, 200) << kind << " " << token;
      EXPECT_NE(a.body.find(widget), std::string::npos) << kind << " " << token;
      EXPECT_EQ(formFields(a.body)["redirect"], "/paid");
      EXPECT_EQ(headerOf(a, "X-Quarn-Mitigated"), "");
    }
    // The page's own nonce posted as an adaptive first stage still goes to
    // the service, never to the puzzle.
    BufferedResponse page;
    ASSERT_TRUE(gate.serveChallengeIfNeeded(get("/"), page, cfg.get(), kIP, false, nullptr));
    const std::string nonce = formFields(page.body())["nonce"];
    // Confirms that the nonce would pass the JavaScript check. Without this, the post below might
    // miss the puzzle merely because its token was bad.
    ASSERT_TRUE(gate.signer().ValidateChallengeNonce(cfg->SecretKey, nonce));
    const size_t before = fake.server().Requests().size();
    auto down = post(gate, cfg, "ct=adaptive&token=" + base::QueryEscape(nonce + "|x") + "&hless=1");
    // Exactly one more call shows that the answer went to the service. The stub doesn't know the
    // token, so the widget page comes back and no second stage is offered.
    EXPECT_EQ(fake.server().Requests().size(), before + 1) << kind;
    EXPECT_NE(down.body.find(widget), std::string::npos);
    EXPECT_FALSE(formFields(down.body).count("stage"));
  }
}

TEST_F(CaptchaVerification, AStalledServiceHoldsNoOtherVerification) {
  FakeSiteverify fake;
  ChallengeGate gate(fake.settings());
  auto cfg = config("turnstile");
  httpserver::Request r;
  r.method = "POST";
  r.body = "token=stall";
  // Built by hand because the post helper would wait for the answer, which is not due until the
  // server stops.
  auto stalled = std::make_shared<RecordingExchange>(r);
  gate.handleChallengeVerify(stalled, cfg, std::string(kIP));
  // Makes sure the call has reached the service and is really stalled before the other posts
  // begin.
  ASSERT_TRUE(fake.server().WaitForRequests("/turnstile", 1));
  // While it waits, others are answered.
  EXPECT_EQ(post(gate, cfg, "token=pass").status, 302);
  // The nonce comes from the fixture's signer and is checked by another gate under another
  // configuration object; the secret they have in common makes it valid.
  EXPECT_EQ(post(gate, config(), "token=" + nonceToken(*config())).status, 302);
  fake.server().Stop();  // the stalled call ends; it fails closed
  auto a = stalled->wait();
  ASSERT_TRUE(a.has_value());
  // The interrupted call counts as a failed check, so the visitor gets a new widget and no cookie.
  EXPECT_NE(a->body.find("cf-turnstile"), std::string::npos);
}

}  // namespace
}  // namespace quarn::agent::gate::challengegate

namespace quarn::agent::gate::challengegate {
namespace {

using namespace std::chrono_literals;

// The verification queue is bounded: over the bound a job is refused (and
// never run), the ones queued still run, and room comes back as they do.
TEST(SiteverifyPool, QueueBound) {
  // One worker and room for two waiting jobs, so the pool can hold three at a time.
  SiteverifyPool pool(1, 2);
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. The first lets the jobs finish, the second tells that a worker
  // has picked one up.
  bool release = false, started = false;
  std::atomic<int> ran{0};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Holds its worker until release is set and counts itself only afterwards, so ran stays 0 while
  // the queue is being filled.
  auto blocking = [&](std::chrono::milliseconds) {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ++ran;
  };
  ASSERT_TRUE(pool.Submit(deadline, blocking));
  {
    std::unique_lock lk(mu);
    // Without this wait the first job might still sit in the queue, and one of the next two
    // submissions could be refused.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started; }));  // the worker holds it; the queue is empty
  }
  // These two fill the queue while the only worker is held.
  EXPECT_TRUE(pool.Submit(deadline, blocking));
  EXPECT_TRUE(pool.Submit(deadline, blocking));
  // Had this job run after all, it would add 100 and the total would no longer be 3.
  EXPECT_FALSE(pool.Submit(deadline, [&](std::chrono::milliseconds) { ran += 100; }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Polls for up to 1000 times 5 ms, about five seconds, and stops as soon as the three accepted
  // jobs are done.
  for (int i = 0; i < 1000 && ran.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 3);
  std::atomic<bool> later{false};
  // By now all three jobs have run, so the queue has room and the worker is free to take a new
  // one.
  EXPECT_TRUE(pool.Submit(deadline, [&](std::chrono::milliseconds) { later = true; }));
  for (int i = 0; i < 1000 && !later.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(later.load());
}

}  // namespace
}  // namespace quarn::agent::gate::challengegate
