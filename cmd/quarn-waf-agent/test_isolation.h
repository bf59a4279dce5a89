// Test-only: the whole test binary runs in a network namespace of its own
// that holds only loopback, entered before the first test while the binary
// has one thread. The agents started here, their control plane and their
// origins can reach nothing beyond this host. Without root there is no
// namespace, and the tests that start the executable skip; as root, not
// getting one fails them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/testsupport/netns/netns.h"

namespace quarn::cmd::testsupport_agent {

class LoopbackOnlyNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    outside_ = std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
    error_ = testsupport::netns::EnterLoopbackOnly();
  }
  // The network namespace the binary started in ("net:[inode]").
  static const std::string& Outside() { return outside_; }
  // Empty when the binary is inside its namespace.
  static std::string SkipReason() {
    return error_.ok() ? "" : "no network namespace of its own to start the executable in: " + error_.message();
  }

 private:
  inline static base::Error error_ = base::Error("not entered");
  inline static std::string outside_;
};

inline ::testing::Environment* const kLoopbackOnlyNetwork =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnlyNetwork);

}  // namespace quarn::cmd::testsupport_agent

// In a test or its fixture's SetUp, before the executable is started: skips
// without root, and fails when root could not make the namespace.
#define QUARN_SKIP_UNLESS_ISOLATED()                                                           \
  do {                                                                                         \
    const std::string why = ::quarn::cmd::testsupport_agent::LoopbackOnlyNetwork::SkipReason(); \
    if (!why.empty() && ::geteuid() == 0) GTEST_FAIL() << why;                                 \
    if (!why.empty()) GTEST_SKIP() << why;                                                     \
  } while (0)
