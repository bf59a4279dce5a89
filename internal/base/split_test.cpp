/*
 * Runs SplitTrimmed over a table of comma-separated lists, covering blank parts, duplicates and an
 * invalid UTF-8 byte that must come through unchanged.
 */
#include "internal/base/split.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(Split, TrimmedPartsWithoutEmptyOnes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {" crs , ,ja3 ", {"crs", "ja3"}},
      {"", {}},
      {"   ", {}},
      {",,, ,", {}},
      {"geoip", {"geoip"}},
      {"ja3, ua,", {"ja3", "ua"}},
      {"\tcrs\n,\u00a0ua\u3000", {"crs", "ua"}},
      {"crs,crs", {"crs", "crs"}},
      {"a b , c\xff", {"a b", "c\xff"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitTrimmed(in, ','), want) << in;
}

}  // namespace
}  // namespace quarn::base
