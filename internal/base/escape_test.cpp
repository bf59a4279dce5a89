/*
 * Runs each input through both escapers, as their rules differ: JSON rewrites control and invalid
 * bytes, XML keeps them. The "&lt;" row shows that text already escaped is escaped once more.
 */
#include "internal/base/escape.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(Escape, JSONAndXML) {
  struct {
    std::string in, json, xml;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c", "a&quot;b\\c"},
      {"<x>&'", "\\u003cx\\u003e\\u0026'", "&lt;x&gt;&amp;&apos;"},
      {"&lt;", "\\u0026lt;", "&amp;lt;"},
      {"line\nbreak\x01", "line\\nbreak\\u0001", "line\nbreak\x01"},
      {"\xE2\x80\xA8 \xFF", "\\u2028 \xEF\xBF\xBD", "\xE2\x80\xA8 \xFF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEscape(c.in), c.json) << c.in;
    EXPECT_EQ(xmlEscape(c.in), c.xml) << c.in;
  }
}

}  // namespace
}  // namespace quarn::base
