// Helpers shared by the agent's tests (included by *_test.cpp only): the
// detector tables built once per test binary, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::testsupport {

class EngineTables : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(engine::BuildEngineTables().ok()); }
};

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
