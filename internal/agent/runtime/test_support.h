// Helpers shared by the agent's tests (included by *_test.cpp only): the
// detector tables built once per test binary, the executor over the shared
// rule set, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runtime/executor.h"
#include "internal/base/log.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::testsupport {

class EngineTables : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(engine::BuildEngineTables().ok()); }
};

// The executor over the shared rule set (its setup file and rules/*.conf, no
// country database) and the built-in rule map, built once per test binary;
// null (after a failed expectation) when it cannot be built.
inline std::shared_ptr<const runtime::localExecutor> RuleSetExecutor() {
  static std::shared_ptr<const runtime::localExecutor> built = [] {
    EXPECT_TRUE(engine::BuildEngineTables().ok());
    const std::string crs = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";
    ::setenv("QUARN_CRS_DEFAULT_DIR", crs.c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
    runtime::Config c;
    auto e = runtime::buildLocalExecutor(c);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    return e.ok() ? std::make_shared<const runtime::localExecutor>(std::move(e.value())) : nullptr;
  }();
  return built;
}

// Log lines written while an instance lives (one at a time).
class LogCapture {
 public:
  LogCapture() {
    clear();
    base::SetLogSinkForTest(&LogCapture::sink);
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static bool Contains(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu());
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Every line so far, in order.
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu());
    return lines();
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu());
    lines().emplace_back(line);
  }
};

}  // namespace quarn::agent::testsupport
