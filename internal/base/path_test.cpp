/*
 * Checks PathBase against a table with the empty path, slashes only, trailing slashes and a bare
 * name; a failure prints its input.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(PathBase, LastElement) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},        {"///", "/"},      {"curl", "curl"},
      {"/usr/bin/curl", "curl"}, {"/usr/bin/curl/", "curl"}, {"a//b//", "b"}, {"./x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathBase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quarn::base
