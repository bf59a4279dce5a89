/*
 * Checks that markup within the bound yields no rewritten text, and that deeper markup gets end
 * tags right behind the start tags that exceed it.
 */
#include "internal/engine/xss/html_nesting_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::engine {
namespace {

TEST(HTMLNestingGuard, LeavesOrdinaryMarkupAlone) {
  const char* ok[] = {
      "<div><p>a<p>b<ul><li>1<li>2</ul></div>",
      "<table><tr><td>1<td>2<tr><td>3</table>",
      "<svg><path/><path/><g><rect/></g></svg>",
      "<script>" "<div><div><div><div>" "</script><style><b><b><b></style>",
      "<!-- <div><div><div> --><p title='<div>'>x",
  };
  for (const char* s : ok) EXPECT_FALSE(BoundHTMLNesting(s, 3).has_value()) << s;
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "<p>x<li>y<br><img src=a><option>o";
  // Each li closes the open p and the previous li with its option, so at most three elements are
  // open.
  EXPECT_FALSE(BoundHTMLNesting(many, 8).has_value());
}

TEST(HTMLNestingGuard, ClosesElementsBeyondTheBound) {
  // The inserted tag keeps the source's spelling, hence "Div".
  EXPECT_EQ(BoundHTMLNesting("<div><div><div><Div a=1>x", 2).value(), "<div><div><div></div><Div a=1></Div>x");
  // Formatting elements that the tree builder would reopen count too.
  std::string s;
  // Three rounds leave three b elements to reopen; the fourth p fills the bound of 4, so its b is
  // closed at once.
  for (int i = 0; i < 10; ++i) s += "<p><b x=" + std::to_string(i) + "></p>x";
  auto out = BoundHTMLNesting(s, 4);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("</b>"), std::string::npos);
}

}  // namespace
}  // namespace quarn::engine
