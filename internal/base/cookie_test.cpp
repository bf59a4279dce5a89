/*
 * Checks the cookie reader and the value cleaner with fixed texts, and then one through the other.
 */
#include "internal/base/cookie.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

// The near misses "x_quarn_ch" and "_quarn_chx" show that the whole name must match, and
// "_QUARN_CH" that case counts. An empty value is a result, distinct from nothing.
TEST(CookieValue, FirstUsableCookieOfThatName) {
  const struct {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"_quarn_ch=1:2:abc", "1:2:abc"},
      {"a=1; _quarn_ch=first; _quarn_ch=second", "first"},
      {"  a=1 ;\t_quarn_ch=v  ; b", "v"},
      {"_quarn_ch=\"quoted\"", "quoted"},
      {"_quarn_ch=", ""},
      {"_quarn_ch=bad\\value; _quarn_ch=good", "good"},
      {"_quarn_ch=\"unbalanced", std::nullopt},
      {"x_quarn_ch=1; _quarn_chx=2", std::nullopt},
      {"_QUARN_CH=1", std::nullopt},
      {"", std::nullopt},
      {";;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieValue(c.header, "_quarn_ch"), c.want) << c.header;
}

TEST(SanitizeCookieValue, DropsForbiddenBytesAndQuotesBlanks) {
  EXPECT_EQ(SanitizeCookieValue("1700000000:203.0.113.7:ab12"), "1700000000:203.0.113.7:ab12");
  EXPECT_EQ(SanitizeCookieValue("a;b\"c\\d\r\n\x7f\xc3\xa9"), "abcd");
  EXPECT_EQ(SanitizeCookieValue("a b,c"), "\"a b,c\"");
  // Round trip: the blank brings quotes on writing, and reading takes them off again.
  EXPECT_EQ(CookieValue("k=" + SanitizeCookieValue("a b"), "k"), "a b");
}

}  // namespace
}  // namespace quarn::base
