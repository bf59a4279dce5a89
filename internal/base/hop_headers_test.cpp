/*
 * Checks the fixed list of header names, then the names gathered from several Connection values.
 */
#include "internal/base/hop_headers.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

// "Content-Length2" has a length within the bounds and fails on comparison, while "" and "T"
// already fail on length.
TEST(IsHopByHopOrFramingHeader, Table) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"Connection", true},       {"keep-alive", true},     {"PROXY-CONNECTION", true},
      {"Transfer-Encoding", true}, {"Content-Length", true}, {"TE", true},
      {"Trailer", true},          {"Upgrade", true},        {"Proxy-Authenticate", true},
      {"Content-Type", false},    {"Set-Cookie", false},    {"Content-Length2", false},
      {"", false},                {"T", false},             {"Location", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHopByHopOrFramingHeader(c.name), c.want) << c.name;
}

TEST(ConnectionOptions, NamedFieldsAreConnectionScoped) {
  // Holds views only; they stay valid because the values passed in are string literals.
  std::vector<std::string_view> named;
  AppendConnectionOptions("keep-alive, X-Secret ,,\tx-trace-id", named);
  AppendConnectionOptions("close", named);
  AppendConnectionOptions("", named);
  // The empty member between the two commas leaves no entry, and each call appends after the names
  // already there.
  ASSERT_EQ(named, (std::vector<std::string_view>{"keep-alive", "X-Secret", "x-trace-id", "close"}));
  EXPECT_TRUE(IsConnectionScopedHeader("x-secret", named));
  EXPECT_TRUE(IsConnectionScopedHeader("X-Trace-ID", named));
  // Not among the collected names, so the fixed list alone decides.
  EXPECT_TRUE(IsConnectionScopedHeader("Upgrade", named));
  EXPECT_FALSE(IsConnectionScopedHeader("X-Secret-2", named));
  EXPECT_FALSE(IsConnectionScopedHeader("Accept", named));
  EXPECT_FALSE(IsConnectionScopedHeader("Accept", {}));
}

}  // namespace
}  // namespace quarn::base
