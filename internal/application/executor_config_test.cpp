/*
 * Checks where the SSRF blocklist comes from when a rule map document becomes an AnalyzeConfig,
 * and that a failed file read leaves neither a list nor a log line. The tests write files into a
 * directory of their own, put the path into a JSON document, run it through the parser and
 * ConfigFromLoadResult, and inspect SSRFConfig. Log output is caught in a namespace-level vector
 * that SetUp empties before each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/application/executor_config.h"
#include "internal/base/log.h"

namespace quarn::application {
namespace {

// Gives the config an analyzer to hold. It reports success with no matched rules, and the tests
// here build configs without running an analysis.
class NoRulesWAF : public domain::WAFAnalyzer {
 public:
  base::Result<std::vector<int64_t>> Analyze(const base::Context&, const domain::IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

std::mutex logMu;
// Kept outside the fixture because captureLog is a free function with no fixture pointer to write
// through.
std::vector<std::string> logLines;
void captureLog(std::string_view line) {
  std::lock_guard<std::mutex> lock(logMu);
  logLines.emplace_back(line);
}

class SSRFListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-ssrf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    logLines.clear();
    base::SetLogSinkForTest(captureLog);
  }
  void TearDown() override {
    base::SetLogSinkForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  AnalyzeConfig build(const std::string& doc) {
    auto lr = engine::parseRuleMapJSON(doc);
    EXPECT_TRUE(lr.ok()) << lr.error().message();
    return ConfigFromLoadResult(lr.value(), std::make_shared<NoRulesWAF>(), 2);
  }
  // Escapes only the quote and the backslash, which is enough for the paths built here; a control
  // character would pass through and make the JSON invalid.
  static std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::filesystem::path dir_;
};

// The file also has a comment line and an entry with a leading dot. Neither is expected among the
// exact hosts, so the path case lists file-host.example alone. Inline.Example is expected back in
// lower case.
TEST_F(SSRFListTest, InlineListWinsOverThePathAndFileIsReadOtherwise) {
  const std::string file = write("list.txt", "# internal\nfile-host.example\n.corp.example\n");
  struct Case {
    std::string name;
    std::string section;
    std::vector<std::string> hosts;  // expected exact hosts; empty with noList
    bool noList;
  };
  const std::vector<Case> cases = {
      {"list and path: list only",
       R"({"ssrf":{"ssrf_blocklist":["Inline.Example"],"ssrf_blocklist_path":)" + jsonString(file) + "}}",
       {"inline.example"},
       false},
      {"path only", R"({"ssrf":{"ssrf_blocklist_path":)" + jsonString(file) + "}}", {"file-host.example"}, false},
      {"fast_scan when ssrf is absent", R"({"fast_scan":{"ssrf_blocklist":["fs.example"]}})", {"fs.example"}, false},
      {"empty list and empty path", R"({"ssrf":{"ssrf_blocklist":[]}})", {}, true},
      {"no section", R"({})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = build(c.section);
    if (c.noList) {
      EXPECT_EQ(cfg.SSRFConfig, nullptr);
      continue;
    }
    ASSERT_NE(cfg.SSRFConfig, nullptr);
    ASSERT_NE(cfg.SSRFConfig->Blocklist, nullptr);
    std::vector<std::string> hosts;
    for (const auto& [h, on] : cfg.SSRFConfig->Blocklist->Hosts) hosts.push_back(h);
    EXPECT_EQ(hosts, c.hosts);
    ASSERT_NE(cfg.cachedSemanticConfig, nullptr);
  }
  EXPECT_TRUE(logLines.empty());
}

TEST_F(SSRFListTest, UnreadableOrPartlyReadFileGivesNoListAndNoLog) {
  // A line of 64 KiB or more is a read failure after the entries before it.
  const std::string partial = write("partial.txt", "before.example\n" + std::string(70000, 'a') + "\nafter.example\n");
  const std::string missing = (dir_ / "missing.txt").string();
  for (const auto& path : {partial, missing}) {
    SCOPED_TRACE(path);
    auto cfg = build(R"({"ssrf":{"ssrf_blocklist_path":)" + jsonString(path) + "}}");
    EXPECT_EQ(cfg.SSRFConfig, nullptr);
  }
  // The message is evaluated only when the check fails, so front() is not reached with an empty
  // vector.
  EXPECT_TRUE(logLines.empty()) << logLines.front();
}

}  // namespace
}  // namespace quarn::application
