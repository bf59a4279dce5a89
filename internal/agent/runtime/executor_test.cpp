/*
 * Runs buildLocalExecutor and its helpers against real files: the shared rule set, test country
 * databases and small documents written to a temporary directory. The build takes much of its
 * input from environment variables, so the fixture saves them, points them at a quick set-up and
 * puts them back after the test. A typical test changes one variable or document, builds, and then
 * inspects the finished record, the environment or the log. Environment and working directory
 * belong to the whole process, so these tests must not run on parallel threads of one process.
 */
#include "internal/agent/runtime/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/geo/lookup.h"

namespace quarn::agent::runtime {
namespace {

const std::string kShared = QUARN_SHARED_DIR;
const std::string kCRS = kShared + "/crs/v4.9.0";
const std::string kMMDB = kShared + "/testdata/mmdb";


// Saves the variables a build reads or writes and restores them afterwards.
class EnvGuard {
 public:
  // An unset variable is stored as nullopt, apart from an empty one, so that the destructor knows
  // whether to unset it or to write it back. The text is copied because a later setenv may
  // invalidate the pointer from getenv.
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  // The bot-list names are here because the build itself writes them: a value left behind would
  // count as already present in the next test's hand-off.
  static constexpr const char* kNames[] = {
      "QUARN_CRS_DEFAULT_DIR",        "QUARN_CRS_SETUP_FILE",         "QUARN_CRS_RULES_GLOB",
      "QUARN_GEO_COUNTRY_DB_PATH",    "QUARN_UA_BAD_BOT_FILE",        "QUARN_JA3_BLACKLIST_FILE"};
  std::map<std::string, std::optional<std::string>> saved_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of parallel runs and of different tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-exec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The rule set's setup file only: the engine builds fast. Tests that need
    // the rules point the glob at them.
    ::setenv("QUARN_CRS_DEFAULT_DIR", kCRS.c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "no-such-dir/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", (kMMDB + "/GeoIP2-Country-Test.mmdb").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // An ASSERT macro needs a function returning void, so a failed build is recorded with EXPECT and
  // the test carries on with an empty executor.
  localExecutor build(Config c) {
    auto e = buildLocalExecutor(c);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? e.value() : localExecutor{};
  }
  // Null when the analyzer is absent or of another type. The pointer is borrowed, so the executor
  // has to stay alive while it is used.
  static const waf::Engine* engineOf(const localExecutor& e) {
    auto a = std::dynamic_pointer_cast<wafanalyzer::RuleEngineAnalyzer>(e.cfg.WAF);
    return a ? a->WAF.get() : nullptr;
  }
  // The rule set has checks for a missing Host or User-Agent header; both are filled in, so the
  // clean and the attacking request differ only in their URI.
  static domain::IncomingRequest get(std::string uri) {
    domain::IncomingRequest r;
    r.Method = "GET";
    r.URI = std::move(uri);
    r.Host = "shop.example";
    r.RemoteAddr = "198.51.100.23";
    r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";
    r.Headers["Host"] = {"shop.example"};
    r.Headers["User-Agent"] = {r.UserAgent};
    r.Headers["Accept"] = {"text/html"};
    return r;
  }

  // Constructed before SetUp changes the environment and, as the first member, destroyed last,
  // after TearDown; the values it saves are therefore those from before the test.
  EnvGuard env_;
  std::filesystem::path dir_;
  testsupport::LogCapture log_;
};

TEST(ParseSensitivity, Words) {
  // Only the ends are trimmed, so "saf e" is no known word and falls to 2, as do "5" and the empty
  // string.
  const std::pair<std::string, int64_t> cases[] = {
      {" Safe ", 1}, {"1", 1},        {"AGGRESSIVE", 3}, {"3", 3}, {"aggressive\n", 3},
      {"balanced", 2}, {"2", 2},      {"5", 2},          {"", 2},  {"saf e", 2},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseSensitivity(in), want) << "'" << in << "'";
}

TEST(ResolveCRSPath, Table) {
  struct Case {
    std::string dir, path, want;
  };
  // A trailing slash on dir gives "/opt/crs//crs-setup.conf" after the join, and the cleaning
  // folds the double slash. The star is plain text to this step; nothing is looked up on disk.
  const Case cases[] = {
      {"/opt/crs", "", ""},
      {"/opt/crs", "/etc/crs-setup.conf", "/etc/crs-setup.conf"},
      {"/opt/crs", "crs-setup.conf", "/opt/crs/crs-setup.conf"},
      {"/opt/crs/", "crs-setup.conf", "/opt/crs/crs-setup.conf"},
      {"/opt/crs", "./rules/../rules//*.conf", "/opt/crs/rules/*.conf"},
      {"", "rules/*.conf", "rules/*.conf"},
      {"security-data/crs", "coreruleset/rules/*.conf", "security-data/crs/coreruleset/rules/*.conf"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveCRSPath(c.dir, c.path), c.want) << c.dir << " + " << c.path;
  // Setup file and glob are resolved separately: the relative one is joined to the directory, the
  // absolute one stays.
  WAFConfig w = buildWAFConfig("/opt/crs/", "setup.conf", "/abs/*.conf");
  EXPECT_EQ(w.SetupFile, "/opt/crs/setup.conf");
  EXPECT_EQ(w.RulesGlob, "/abs/*.conf");
  EXPECT_EQ(w.RequestBodyLimit, 1048576);
  EXPECT_EQ(w.RequestBodyInMemoryLimit, 0);
  EXPECT_EQ(w.ResponseBodyLimit, 0);
}

// Replaces the fixture's empty glob with the real rules, so that the verdicts of Analyze can be
// checked end to end.
TEST_F(ExecutorTest, RuleSetBlocksSQLInjectionAndAllowsCleanGET) {
  ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);
  Config c;
  c.RulesPath = "   ";  // blanks: the built-in document
  c.Sensitivity = "balanced";
  c.ProjectID = "agent-local";
  localExecutor e = build(c);
  ASSERT_NE(e.cfg.WAF, nullptr);
  EXPECT_EQ(e.cfg.ProjectID, "agent-local");
  EXPECT_EQ(e.cfg.Sensitivity, 2);
  EXPECT_TRUE(e.cfg.EnableXSSSemantic);
  EXPECT_NE(e.cfg.cachedSemanticConfig, nullptr);
  EXPECT_NE(e.Challenge, nullptr);
  // The built-in document sets 5M.
  EXPECT_EQ(e.cfg.RequestBodyLimit, 5 << 20);
  ASSERT_NE(engineOf(e), nullptr);
  // 5 << 20 is 5242880. The figure has to reach the engine as well as the record, since the build
  // copies a positive limit over the 1 MiB default.
  EXPECT_EQ(engineOf(e)->requestBodyLimit(), 5 << 20);
  // The configured country database is open.
  auto country = e.cfg.GeoLookup->Country("2.125.160.216");
  ASSERT_TRUE(country.ok());
  EXPECT_EQ(country.value(), "GB");

  // Decoded, the id reads: 1' union select 1,2,password from users--
  auto attack = e.Analyze(base::Context(), get("/products?id=1%27%20union%20select%201%2C2%2Cpassword%20from%20users--"));
  EXPECT_EQ(attack.Action, "block") << attack.Message;
  auto clean = e.Analyze(base::Context(), get("/products?id=42&sort=price"));
  EXPECT_EQ(clean.Action, "allow") << clean.Message;
}

TEST_F(ExecutorTest, BodyLimitsSSRFAndSIEMFromTheDocument) {
  const std::string list = write("ssrf.txt", "file-host.example\n");
  struct Case {
    std::string name;
    std::string doc;
    // The two limits differ when the document gives none: the record then holds 0, while the
    // engine keeps 1048576 because the build copies only values above 0.
    int64_t cfgLimit, engineLimit;
    std::vector<std::string> ssrfHosts;  // empty: no SSRF configuration
    bool sender;
  };
  // A sender needs both the enabled flag and a non-empty url. An inline blocklist wins even though
  // the file at the path is readable, and a path that cannot be read leaves no SSRF configuration
  // at all.
  const std::vector<Case> cases = {
      {"no limit given", R"({})", 0, 1048576, {}, false},
      {"limit 2M, siem without url", R"({"request_body_limit":"2M","siem":{"enabled":true,"webhook_url":""}})",
       2 << 20, 2 << 20, {}, false},
      {"siem disabled", R"({"siem":{"enabled":false,"webhook_url":"http://127.0.0.1:1/hook"}})", 0, 1048576, {}, false},
      {"siem enabled", R"({"siem":{"enabled":true,"webhook_url":"http://127.0.0.1:1/hook"}})", 0, 1048576, {}, true},
      {"ssrf list over path",
       R"({"ssrf":{"ssrf_blocklist":["inline.example"],"ssrf_blocklist_path":")" + list + R"("}})", 0, 1048576,
       {"inline.example"}, false},
      {"ssrf path", R"({"ssrf":{"ssrf_blocklist_path":")" + list + R"("}})", 0, 1048576, {"file-host.example"}, false},
      {"ssrf bad path", R"({"ssrf":{"ssrf_blocklist_path":")" + (dir_ / "missing").string() + R"("}})", 0, 1048576,
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.RulesPath = write("rules.json", c.doc);
    cfg.Sensitivity = "Safe";
    localExecutor e = build(cfg);
    EXPECT_EQ(e.cfg.Sensitivity, 1);
    EXPECT_EQ(e.cfg.RequestBodyLimit, c.cfgLimit);
    ASSERT_NE(engineOf(e), nullptr);
    EXPECT_EQ(engineOf(e)->requestBodyLimit(), c.engineLimit);
    EXPECT_EQ(e.cfg.SIEMSender != nullptr, c.sender);
    EXPECT_EQ(e.Challenge, nullptr);  // no challenge section
    if (c.ssrfHosts.empty()) {
      EXPECT_EQ(e.cfg.SSRFConfig, nullptr);
    } else {
      ASSERT_NE(e.cfg.SSRFConfig, nullptr);
      std::vector<std::string> hosts;
      // No row expects more than one host, so the container's order does not matter.
      for (const auto& [h, on] : e.cfg.SSRFConfig->Blocklist->Hosts) hosts.push_back(h);
      EXPECT_EQ(hosts, c.ssrfHosts);
    }
  }
  // Checked once after all rows: even the list file that does not exist passes without a log line
  // containing "ssrf".
  EXPECT_FALSE(testsupport::LogCapture::Contains("ssrf"));
}

TEST_F(ExecutorTest, BotListHandOffBothWays) {
  // The configuration file names both lists; it is found in the working directory.
  write("config", "botdefaults:\n  ua_bad_bot_file: /from/config/bot.txt\n  ja3_blacklist_file: /from/config/ja3.txt\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // Restores the working directory however the test body ends. As a local it runs before TearDown,
  // so the process has left the directory by the time it is removed.
  struct Back {
    std::filesystem::path p;
    ~Back() { std::filesystem::current_path(p); }
  } back{cwd};
  // Already set: stays. Empty: takes the configuration's value.
  ::setenv("QUARN_UA_BAD_BOT_FILE", "/from/flags/bot.txt", 1);
  ::setenv("QUARN_JA3_BLACKLIST_FILE", "", 1);
  Config c;
  c.RulesPath = write("rules.json", "{}");
  build(c);
  EXPECT_STREQ(std::getenv("QUARN_UA_BAD_BOT_FILE"), "/from/flags/bot.txt");
  EXPECT_STREQ(std::getenv("QUARN_JA3_BLACKLIST_FILE"), "/from/config/ja3.txt");
  // Unset: written.
  ::unsetenv("QUARN_UA_BAD_BOT_FILE");
  build(c);
  EXPECT_STREQ(std::getenv("QUARN_UA_BAD_BOT_FILE"), "/from/config/bot.txt");
  // No configuration value: nothing written.
  ::unsetenv("QUARN_UA_BAD_BOT_FILE");
  // Overwriting the file drops both bot-list entries, so handOffBotList gets an empty value and
  // must leave the variable unset rather than set it to "".
  write("config", "geo:\n  city_db_path: x\n");
  build(c);
  EXPECT_EQ(std::getenv("QUARN_UA_BAD_BOT_FILE"), nullptr);
}

TEST_F(ExecutorTest, GeoDatabaseThatCannotBeOpenedIsLoggedAndLooksUpNothing) {
  // One file is present but cannot be opened as a database, the other does not exist; either way
  // the build has to succeed.
  for (const std::string& db : {kMMDB + "/MaxMind-DB-test-broken-search-tree-24.mmdb", (dir_ / "absent.mmdb").string()}) {
    SCOPED_TRACE(db);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", db.c_str(), 1);
    Config c;
    c.RulesPath = write("rules.json", "{}");
    localExecutor e = build(c);
    EXPECT_TRUE(testsupport::LogCapture::Contains("agent geo db open failed (" + db + "): "));
    ASSERT_NE(e.cfg.GeoLookup, nullptr);
    EXPECT_NE(dynamic_cast<geo::NoopLookup*>(e.cfg.GeoLookup.get()), nullptr);
  }
}

TEST_F(ExecutorTest, FailuresAndTheirTexts) {
  Config c;
  c.RulesPath = (dir_ / "missing.json").string();
  auto missing = buildLocalExecutor(c);
  ASSERT_FALSE(missing.ok());
  // The expected text comes from the loader itself, which proves that the build adds no prefix
  // without fixing the loader's wording here.
  auto direct = engine::LoadRuleMapFromFile(c.RulesPath);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(missing.error().message(), direct.error().message());

  c.RulesPath = write("bad.json", "[1,2]");
  auto malformed = buildLocalExecutor(c);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(), engine::parseRuleMapJSON("[1,2]").error().message());

  // The rule map has to be valid again, because it is loaded before the engine is created and its
  // error would end the build first.
  c.RulesPath = write("rules.json", "{}");
  const std::string badRules = write("bad.conf", "NoSuchDirective on\n");
  ::setenv("QUARN_CRS_RULES_GLOB", badRules.c_str(), 1);
  auto engine = buildLocalExecutor(c);
  ASSERT_FALSE(engine.ok());
  // With position 0, rfind can match only at the start, making this a prefix test; the engine's
  // own text after it is left open.
  EXPECT_EQ(engine.error().message().rfind("init local WAF engine: ", 0), 0u) << engine.error().message();
}

}  // namespace
}  // namespace quarn::agent::runtime
