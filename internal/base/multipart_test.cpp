/*
 * Runs the reader over small literal bodies with boundary "b" and checks the parts, the end and
 * the error texts, then tests the name rules on a part filled by hand. The reader keeps only a
 * view, so each body stays alive in a variable or literal while it is read.
 */
#include "internal/base/multipart.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(MultipartReader, PartsHeadersAndEnd) {
  const std::string body =
      "ignored preamble\r\n--b \t\r\n"
      "content-disposition: form-data;\r\n name=\"f\"; filename=\"/a/b/c.txt\"\r\n"
      "X-Two: 1\r\nx-two: 2\r\n\r\n"
      "line1\r\n--bnot-a-delimiter\r\n"
      "\r\n--b\r\n\r\n\r\n--b--\r\nepilogue";
  MultipartReader r(body, "b");
  auto first = r.NextPart();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_FALSE(first->end);
  const MultipartPart& p = first->part;
  // The line "--bnot-a-delimiter" stays in the content because "not" follows the boundary; only
  // the newline before the real delimiter is cut off.
  EXPECT_EQ(p.content, "line1\r\n--bnot-a-delimiter\r\n");
  EXPECT_FALSE(p.truncated);
  EXPECT_EQ(p.disposition, "form-data");
  EXPECT_EQ(p.FormName(), "f");
  EXPECT_EQ(p.FileName(), "c.txt");
  EXPECT_EQ(p.headers.at("X-Two"), (std::vector<std::string>{"1", "2"}));
  auto second = r.NextPart();
  ASSERT_TRUE(second.ok()) << second.error().message();
  // This part has no header lines, so its disposition is empty and FormName gives "".
  EXPECT_EQ(second->part.content, "");
  EXPECT_EQ(second->part.FormName(), "");
  auto end = r.NextPart();
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->end);
  EXPECT_TRUE(r.NextPart()->end);
}

TEST(MultipartReader, Errors) {
  struct {
    std::string body, err;
  } cases[] = {
      {"no delimiter at all", "multipart: NextPart: EOF"},
      {"--b\r\nbroken header\r\n\r\nx\r\n--b--", "malformed MIME header line: broken header"},
      {"--b\r\nA: 1\r\n", "multipart: NextPart: unexpected EOF"},
  };
  for (const auto& c : cases) {
    MultipartReader r(c.body, "b");
    auto n = r.NextPart();
    ASSERT_FALSE(n.ok()) << c.body;
    EXPECT_EQ(n.error().message(), c.err);
    EXPECT_FALSE(r.NextPart().ok());  // the error sticks
  }
  // A second part that does not start with a delimiter line.
  MultipartReader r("--b\r\n\r\nv\r\n--b\r\n\r\nw", "b");
  auto one = r.NextPart();
  ASSERT_TRUE(one.ok());
  auto two = r.NextPart();
  ASSERT_TRUE(two.ok());
  // The body ends after "w" with no delimiter, which still gives a part; the error comes only on
  // the next call.
  EXPECT_TRUE(two->part.truncated);
  EXPECT_EQ(two->part.content, "w");
  EXPECT_EQ(r.NextPart().error().message(), "multipart: NextPart: EOF");
}

TEST(MultipartPart, FileNames) {
  MultipartPart p;
  p.disposition = "attachment";
  p.dispositionParams = {{"name", "n"}, {"filename", "dir/"}};
  // The name parameter is there, but the disposition is not "form-data".
  EXPECT_EQ(p.FormName(), "");
  EXPECT_EQ(p.FileName(), "dir");
  p.dispositionParams["filename"] = "/";
  EXPECT_EQ(p.FileName(), "/");
  p.dispositionParams["filename"] = "";
  EXPECT_EQ(p.FileName(), "");
}

}  // namespace
}  // namespace quarn::base
