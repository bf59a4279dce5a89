/*
 * Compares Quote with expected texts for plain, escaped, non-ASCII and invalid input.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(Quote, EscapesLikeFormatQ) {
  struct Case {
    // Strings rather than char pointers, so that the case with a zero byte keeps all its 5 bytes.
    std::string in, out;
  } cases[] = {
      {"eth0", R"("eth0")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace quarn::base
