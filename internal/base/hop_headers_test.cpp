#include "internal/base/hop_headers.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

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

}  // namespace
}  // namespace quarn::base
