/*
 * Pins the exact wording for three common errors, and for a number without one only that some text
 * comes back.
 */
#include "internal/base/syserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarn::base {
namespace {

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_FALSE(ErrnoText(99999).empty());
}

}  // namespace
}  // namespace quarn::base
