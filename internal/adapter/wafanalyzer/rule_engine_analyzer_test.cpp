/*
 * Checks the rule engine adapter from the outside: requests are built by hand, sent through
 * Analyze, and the returned rule ids are compared with what the loaded rules should give. The
 * CoreRuleSet tests share one engine loaded with the full rule set, while the NewWAF and body
 * tests write small rule files to a temporary directory so that exact ids can be expected. The
 * other tests cover engine limits, the data directory, address parsing and, where it is installed,
 * the system's packaged rule set.
 */
#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarn::wafanalyzer {
namespace {

namespace fs = std::filesystem;

const std::string kCRS = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";

// Dividing by 1000 drops the last three digits, so 942100 and 942999 both count as file 942. Tests
// can then ask for a family of rules without depending on which one fires.
bool hasFile(const std::vector<int64_t>& ids, int64_t file) {
  return std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return id / 1000 == file; });
}
bool has(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A plain browser request without a body. The usual browser headers are filled in because the core
// rule set also scores missing or odd ones, which would add matches the URI did not cause.
domain::IncomingRequest get(std::string uri) {
  domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.RemoteAddr = "203.0.113.7";
  r.Host = "shop.example";
  r.Headers = {{"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}},
               {"Accept", {"text/html,application/xhtml+xml"}},
               {"Accept-Language", {"en-US,en;q=0.5"}}};
  return r;
}

// Loading the full rule set is costly, so it is done once for the suite and the tests share the
// analyzer. They must not change it.
class CoreRuleSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The three zeros ask for the default limits; LimitsDefaultsAndOverrides lists their values.
    auto e = waf::NewWAF(kCRS + "/crs-setup.conf.example", kCRS + "/rules/*.conf", 0, 0, 0);
    ASSERT_TRUE(e.ok()) << e.error().message();
    analyzer_ = new RuleEngineAnalyzer(e.value());
  }
  static void TearDownTestSuite() {
    delete analyzer_;
    analyzer_ = nullptr;
  }
  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed
  // analysis comes back as an empty list, but the test is already marked as failed by then, so it
  // cannot pass as "no match".
  static std::vector<int64_t> run(const domain::IncomingRequest& r) {
    auto ids = analyzer_->Analyze(base::Context(), r);
    EXPECT_TRUE(ids.ok()) << ids.error().message();
    return ids.ok() ? ids.value() : std::vector<int64_t>{};
  }
  static RuleEngineAnalyzer* analyzer_;
};
RuleEngineAnalyzer* CoreRuleSet::analyzer_ = nullptr;

TEST_F(CoreRuleSet, LoadsSetupAndEveryRuleFile) {
  const auto& loaded = analyzer_->WAF->loaded();
  // Stops here on a wrong size, since the next checks index both entries.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], "crs-setup");
  // Counted from the directory itself, so the expected text follows the rule set when files are
  // added or removed.
  size_t n = 0;
  for (const auto& f : fs::directory_iterator(kCRS + "/rules"))
    if (f.path().extension() == ".conf") ++n;
  EXPECT_EQ(loaded[1], "rules (" + std::to_string(n) + " files)");
}

TEST_F(CoreRuleSet, SQLInjectionQueryMatchesSQLRules) {
  // Decodes to id=1' OR '1'='1' union select 1,2--.
  auto ids = run(get("/search?id=1%27%20OR%20%271%27%3D%271%27%20union%20select%201%2C2--"));
  EXPECT_TRUE(hasFile(ids, 942)) << ::testing::PrintToString(ids);
}

TEST_F(CoreRuleSet, CleanRequestMatchesNoAttackRule) {
  auto ids = run(get("/products/42?page=2&sort=price"));
  EXPECT_TRUE(ids.empty()) << ::testing::PrintToString(ids);
}

TEST_F(CoreRuleSet, MalformedJSONBodyMatchesParseErrorRule) {
  auto r = get("/api/items");
  r.Method = "POST";
  r.Headers["Content-Type"] = {"application/json"};
  // Cut off after the comma, so the JSON parser must fail. Content-Length is recomputed for both
  // bodies (19 bytes here, 18 for the complete one below), which leaves the syntax as the only
  // difference that matters.
  r.Body = R"({"name": "widget", )";
  r.Headers["Content-Length"] = {std::to_string(r.Body.size())};
  auto ids = run(r);
  EXPECT_TRUE(has(ids, 200002)) << ::testing::PrintToString(ids);

  r.Body = R"({"name": "widget"})";
  r.Headers["Content-Length"] = {std::to_string(r.Body.size())};
  EXPECT_FALSE(has(run(r), 200002));
}

TEST_F(CoreRuleSet, ConcurrentTransactionsAgreeWithSerialOnes) {
  auto attack = get("/?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  auto benign = get("/about");
  // The serial result is the reference for the threads. It must not be empty, or an engine that
  // matched nothing would pass the comparison.
  auto wantAttack = run(attack);
  ASSERT_FALSE(wantAttack.empty());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Four threads make five rounds of two requests, 40 analyses on one engine. The attack's ids
    // are compared in order, and the benign request shows whether matches leak from one
    // transaction into another.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (run(attack) != wantAttack) ++mismatches;
        if (!run(benign).empty()) ++mismatches;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive while the threads use
  // them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(NewWAF, LimitsDefaultsAndOverrides) {
  // Zero or negative means "not set": the request limit becomes 1048576, the response limit 0. An
  // unset memory limit follows the request limit, so {2097152, 0} gives 2097152 for both, while an
  // explicit 1024 under 4096 is kept.
  struct Case {
    int64_t req, mem, resp;
    int64_t wantReq, wantMem, wantResp;
  } cases[] = {
      {0, 0, 0, 1048576, 1048576, 0},
      {-5, -1, -1, 1048576, 1048576, 0},
      {2097152, 0, 524288, 2097152, 2097152, 524288},
      {4096, 1024, 0, 4096, 1024, 0},
  };
  for (const auto& c : cases) {
    auto e = waf::NewWAF("", "", c.req, c.mem, c.resp);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ((*e)->requestBodyLimit(), c.wantReq);
    EXPECT_EQ((*e)->requestBodyInMemoryLimit(), c.wantMem);
    EXPECT_EQ((*e)->responseBodyLimit(), c.wantResp);
    EXPECT_TRUE((*e)->loaded().empty());
  }
}

TEST(NewWAF, DataDirectoryIsPrivate) {
  auto e = waf::NewWAF("", "", 0, 0, 0);
  ASSERT_TRUE(e.ok());
  auto perms = fs::status((*e)->dataDir()).permissions();
  // Masking with perms::all leaves the nine permission bits, which must be exactly 0700: full
  // access for the owner, none for group and others.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(waf::SystemDirectives((*e)->dataDir()).find("SecDataDir " + (*e)->dataDir() + "\n"), std::string::npos);
}

TEST(NewWAF, GlobCountsFilesAndBrokenRuleFails) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("quarn-waf-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int i = 1; i <= 3; ++i) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the engine reads it.
    std::ofstream(dir / ("r" + std::to_string(i) + ".conf"))
        << "SecRule ARGS \"@contains evil" << i << "\" \"id:99000" << i << ",phase:2,log,pass\"\n";
  }
  // A setup path that does not exist is passed over without an error and adds no entry to
  // loaded().
  auto e = waf::NewWAF((dir / "missing-setup.conf").string(), (dir / "*.conf").string(), 0, 0, 0);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ((*e)->loaded(), std::vector<std::string>{"rules (3 files)"});
  RuleEngineAnalyzer a(e.value());
  auto r = get("/x?a=evil2");
  auto ids = a.Analyze(base::Context(), r);
  ASSERT_TRUE(ids.ok());
  // The value evil2 contains only the second file's pattern, so exactly one id comes back.
  EXPECT_EQ(ids.value(), std::vector<int64_t>{990002});

  // The three good files are still there, so this shows that one unknown action fails the whole
  // load.
  std::ofstream(dir / "r4.conf") << "SecRule ARGS \"@contains x\" \"id:990004,phase:2,nosuchaction\"\n";
  auto bad = waf::NewWAF("", (dir / "*.conf").string(), 0, 0, 0);
  EXPECT_FALSE(bad.ok());
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(bad.error().message().rfind("seclang engine: ", 0), 0u) << bad.error().message();
  fs::remove_all(dir);
}

// What the engine is handed: a multipart summary as a form of its entries,
// and a Content-Length that gives the length of the body it reads.
TEST(RuleEngineAnalyzerBody, HeadersDescribeTheBodyTheEngineReads) {
  fs::path dir = fs::temp_directory_path() / ("quarn-waf-body-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Each rule is a probe that reports one fact by its id: 990010, 990011, 990012 and 990015 tell
  // which Content-Length the engine saw, and 990016 counts the headers with & and fires when there
  // is none. 990018 would reveal a body the engine could not parse.
  std::ofstream(dir / "body.conf")
      << "SecRule REQUEST_HEADERS:Content-Length \"@eq 0\" \"id:990010,phase:1,log,pass\"\n"
      << "SecRule REQUEST_HEADERS:Content-Length \"@eq 13\" \"id:990011,phase:1,log,pass\"\n"
      << "SecRule REQUEST_HEADERS:Content-Length \"@eq 36\" \"id:990012,phase:1,log,pass\"\n"
      << "SecRule REQUEST_HEADERS:Content-Type \"@streq application/x-www-form-urlencoded\" "
         "\"id:990013,phase:1,log,pass\"\n"
      << "SecRule ARGS:a \"@streq x&y=%z\" \"id:990014,phase:2,log,pass\"\n"
      << "SecRule REQUEST_HEADERS:Content-Length \"@eq 5\" \"id:990015,phase:1,log,pass\"\n"
      << "SecRule &REQUEST_HEADERS:Content-Length \"@eq 0\" \"id:990016,phase:1,log,pass\"\n"
      << "SecRule ARGS:up \"@streq [file:p.png]\" \"id:990017,phase:2,log,pass\"\n"
      << "SecRule REQBODY_ERROR \"!@eq 0\" \"id:990018,phase:2,log,pass\"\n";
  auto e = waf::NewWAF("", (dir / "*.conf").string(), 0, 0, 0);
  // The rules were read during construction, so the files can go before any request is analysed.
  fs::remove_all(dir);
  ASSERT_TRUE(e.ok()) << e.error().message();
  RuleEngineAnalyzer a(e.value());

  // The declared length is separate from the body, so a case can state a length that does not fit
  // it; an empty length leaves the header out.
  auto post = [](std::string type, std::string length, std::string body) {
    domain::IncomingRequest r = get("/submit");
    r.Method = "POST";
    r.Headers["Content-Type"] = {std::move(type)};
    if (!length.empty()) r.Headers["Content-Length"] = {std::move(length)};
    r.Body = std::move(body);
    return r;
  };
  // The wanted ids are the complete list in order. For "masked", card=[MASKED] is 5 + 8 = 13
  // bytes, so 990011 must fire although the client declared 5000.
  struct Case {
    std::string name;
    domain::IncomingRequest req;
    std::vector<int64_t> want;
  } cases[] = {
      // A binary body is not handed over.
      {"binary", post("image/png", "2000000", ""), {990010}},
      // A masked preview is shorter than the body received.
      {"masked", post("application/x-www-form-urlencoded", "5000", "card=[MASKED]"), {990011, 990013}},
      {"text as received", post("text/plain", "5", "hello"), {990015}},
      {"chunked", post("text/plain", "", "hello"), {990016}},
  };
  for (auto& c : cases) {
    // With no length declared, none may be made up, even though the body's size is known.
    if (c.name == "chunked") c.req.Headers["Transfer-Encoding"] = {"chunked"};
    auto ids = a.Analyze(base::Context(), c.req);
    ASSERT_TRUE(ids.ok()) << c.name;
    EXPECT_EQ(*ids, c.want) << c.name;
  }

  // The escaped form "a=x%26y%3D%25z&up=%5Bfile%3Ap.png%5D" is 36 bytes long.
  domain::IncomingRequest mp = post("multipart/form-data; boundary=XyZ", "300", "a=x&y=%z&up=[file:p.png]");
  // The first value holds & and =, so splitting the joined body text would give the wrong
  // arguments. The entries keep the borders, and 990014 fires only if the value arrives whole.
  mp.BodyEntries = {{"a", "x&y=%z"}, {"up", "[file:p.png]"}};
  auto ids = a.Analyze(base::Context(), mp);
  ASSERT_TRUE(ids.ok());
  // Sorted because this check is about which probes fired, not their order. The absence of 990018
  // shows that the rebuilt form was parsed without error.
  std::vector<int64_t> got = *ids;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{990012, 990013, 990014, 990017}));
}

TEST(ParseRemoteAddr, Forms) {
  // More than one colon without brackets is taken as a bare IPv6 address, not as host and port. A
  // port that is not a number still splits off the host and gives 0.
  struct Case {
    std::string in, ip;
    int port;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", 0},       {"203.0.113.7:8080", "203.0.113.7", 8080},
      {"2001:db8::1", "2001:db8::1", 0},       {"[2001:db8::1]:443", "[2001:db8::1]", 443},
      {"localhost", "localhost", 0},           {"host:abc", "host", 0},
  };
  for (const auto& c : cases) {
    auto [ip, port] = parseRemoteAddr(c.in);
    EXPECT_EQ(ip, c.ip) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace quarn::wafanalyzer

namespace quarn::wafanalyzer {
namespace {

// Debian's packaged rule set (an older release) must work with the same adapter.
TEST(DebianRuleSet, LoadsAndMatchesSQLInjection) {
  const std::string setup = "/etc/modsecurity/crs/crs-setup.conf";
  const std::string rules = "/usr/share/modsecurity-crs/rules/*.conf";
  // This rule set comes from a system package, so its absence skips the test instead of failing
  // it.
  if (!std::filesystem::exists(setup)) GTEST_SKIP() << "modsecurity-crs not installed";
  auto e = waf::NewWAF(setup, rules, 0, 0, 0);
  ASSERT_TRUE(e.ok()) << e.error().message();
  RuleEngineAnalyzer a(e.value());
  auto ids = a.Analyze(base::Context(), get("/?id=1%27%20union%20select%201%2C2--"));
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(hasFile(ids.value(), 942)) << ::testing::PrintToString(ids.value());
  // The harmless request guards against a setup in which everything matches.
  auto clean = a.Analyze(base::Context(), get("/index.html"));
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean.value().empty());
}

}  // namespace
}  // namespace quarn::wafanalyzer
