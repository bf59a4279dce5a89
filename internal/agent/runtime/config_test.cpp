/*
 * Checks the defaults and the mode words through two tables and a few single records, with no
 * state shared between the tests. Error texts are compared whole, so a new wording in
 * normalizeMode fails here.
 */
#include "internal/agent/runtime/config.h"

#include <gtest/gtest.h>

namespace quarn::agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ConfigDefaults, Table) {
  struct Case {
    int64_t payload, wantPayload;
    int64_t pool, wantPool;
  };
  // The payload column walks both edges of the range: 1 and 10485760 are kept, while 0, -1 and
  // 10485761 all become 10485760.
  const Case cases[] = {
      {0, 10485760, 0, 1},        {-1, 10485760, -5, 1}, {20000000, 10485760, 1, 1},
      {10485760, 10485760, 8, 8}, {1, 1, 64, 64},        {10485761, 10485760, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Config in;
    in.MaxPayloadBytes = c.payload;
    in.PoolSize = c.pool;
    Config out = applyDefaults(in);
    EXPECT_EQ(out.MaxPayloadBytes, c.wantPayload);
    EXPECT_EQ(out.PoolSize, c.wantPool);
  }
  Config d = applyDefaults(Config{});
  EXPECT_EQ(d.Mode, "local");
  EXPECT_EQ(d.ConnectTimeout, 700ms);
  EXPECT_EQ(d.RWTimeout, 300ms);
  // A negative timeout is replaced like a zero one; 2s stays, as RWTimeout has no upper bound.
  Config neg;
  neg.ConnectTimeout = -1s;
  neg.RWTimeout = 2s;
  neg.Mode = " Proxy ";
  neg = applyDefaults(neg);
  EXPECT_EQ(neg.ConnectTimeout, 700ms);
  EXPECT_EQ(neg.RWTimeout, 2s);
  EXPECT_EQ(neg.Mode, " Proxy ");  // normalised separately, quoted as configured
}

TEST(ConfigMode, Words) {
  struct Case {
    std::string in;
    std::string want;  // empty: the error below
    std::string err;
  };
  // Refused words must come back as typed, blanks and capitals included, with a line break shown
  // as backslash and n.
  const Case cases[] = {
      {"local", "local", ""},
      {" Hybrid\t", "hybrid", ""},
      {"PROXY", "proxy", ""},
      {"remote", "", "invalid mode \"remote\" (use local|proxy|hybrid)"},
      {" Remote ", "", "invalid mode \" Remote \" (use local|proxy|hybrid)"},
      {"lo\ncal", "", "invalid mode \"lo\\ncal\" (use local|proxy|hybrid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = normalizeMode(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), c.err);
    } else {
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m.value(), c.want);
    }
  }
}

}  // namespace
}  // namespace quarn::agent::runtime
