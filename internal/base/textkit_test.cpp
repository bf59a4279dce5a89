// Tables for the small text rules of messages and HTTP: quoting, duration
// texts, media types, HTML escaping and canonical header names.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/duration.h"
#include "internal/base/header.h"
#include "internal/base/html.h"
#include "internal/base/mediatype.h"
#include "internal/base/quote.h"

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"LoCaL", R"("LoCaL")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable runes kept
      {"\xFF\xFEok", R"("\xff\xfeok")"},                              // invalid bytes
      {"\xC3", R"("\xc3")"},                                          // truncated sequence
      {"\xE2\x80\x8B", R"("\u200b")"},                                // zero-width space (format)
      {"\xC2\xA0", R"("\u00a0")"},                                    // no-break space is not printable
      {"\xC2\x85", R"("\u0085")"},                                    // C1 control
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                        // language tag (format, > U+FFFF)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                    // emoji is a symbol
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                            // a real U+FFFD is kept
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                          // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // AppendQuoted adds to what the string already holds, and leaves that part unquoted.
  std::string out = "mode ";
  AppendQuoted(out, "x");
  EXPECT_EQ(out, "mode \"x\"");
}

// Below one second a single unit is used, the largest that gives a whole part of at least 1, with
// trailing zeros of the fraction dropped: 1100us is "1.1ms". From one second on, the units below
// the first one shown are written even when zero, so 2h is "2h0m0s". The lowest value has a
// magnitude one greater than the highest, so negating it as a signed 64-bit count would overflow.
TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {850ms, "850ms"},
      {1100us, "1.1ms"},
      {std::chrono::nanoseconds(999999999), "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {2h, "2h0m0s"},
      {3h + 4min + 5s + 6ns, "3h4m5.000000006s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // The message shows the plain count of nanoseconds, which does not depend on the formatter under
  // test.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// The type and parameter names are lower-cased but values keep their case, which is why "a=1; A=2"
// counts as a duplicate. In a quoted value a backslash escapes a quote or another backslash, but
// before a letter it stays, so C:\dir\a.txt survives. One trailing ";" is accepted, a second is
// not. A type without a slash passes only if nothing but parameters follows, as "form-data" and
// "text html" show.
TEST(ParseMediaType, Table) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    std::string type;
    Params params;
    std::string err;  // empty: success
  } cases[] = {
      {"text/html", "text/html", {}, ""},
      {"  Text/HTML ; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}, ""},
      {"multipart/form-data; boundary=----abc123", "multipart/form-data", {{"boundary", "----abc123"}}, ""},
      {R"(multipart/form-data; boundary="a b;c")", "multipart/form-data", {{"boundary", "a b;c"}}, ""},
      {R"(form-data; name="f"; filename="C:\dir\a.txt")", "form-data", {{"name", "f"}, {"filename", R"(C:\dir\a.txt)"}}, ""},
      {R"(a/b; q="x\"y\\z")", "a/b", {{"q", R"(x"y\z)"}}, ""},
      {R"(a/b; empty="")", "a/b", {{"empty", ""}}, ""},
      {"text/plain;", "text/plain", {}, ""},
      {"text/plain; charset=utf-8 ;  ", "text/plain", {{"charset", "utf-8"}}, ""},
      {"text/plain ; a = 1 ; B=2", "text/plain", {{"a", "1"}, {"b", "2"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"  ; charset=x", "", {}, "mime: no media type"},
      {"text html", "", {}, "mime: expected slash after first token"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text/html/x", "", {}, "mime: unexpected content after media subtype"},
      {"text/html; charset", "", {}, "mime: invalid media parameter"},
      {"text/html; charset=", "", {}, "mime: invalid media parameter"},
      {"text/html; =utf-8", "", {}, "mime: invalid media parameter"},
      {R"(text/html; a="unterminated)", "", {}, "mime: invalid media parameter"},
      {"text/html; a=1 b=2", "", {}, "mime: invalid media parameter"},
      {"text/html;;", "", {}, "mime: invalid media parameter"},
      {"text/html; a=\"x\ny\"", "", {}, "mime: invalid media parameter"},
      {"text/html; a=1; A=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.in);
    if (c.err.empty()) {
      // The result may be read only on success, so a failure here ends the whole test and the
      // later rows do not run.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->type, c.type) << c.in;
      // Params is a sorted map, so the order in which a row lists its parameters does not matter.
      EXPECT_EQ(r->params, c.params) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so a text must go through it exactly
// once. Both kinds of quote are escaped too, in their numeric forms.
TEST(HTMLEscape, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"c\"", "a &amp; b &#34;c&#34;"},
      {"&amp;", "&amp;amp;"},
      {std::string("\xFF\x00", 2), std::string("\xFF\x00", 2)},  // other bytes untouched
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscape(c.in), c.want) << c.in;
  // Only the appended text is escaped; the markup already in the string stays as it is.
  std::string out = "<b>";
  AppendHTMLEscaped(out, "1<2");
  EXPECT_EQ(out, "<b>1&lt;2");
}

// The first letter and each letter after "-" become upper case, the others lower case. An
// underscore does not start a new word, hence "User_agent". One byte that is not allowed in a name
// leaves the whole name as it came, so "bad header" does not even get a capital B.
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"x--a", "X--A"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"user_agent", "User_agent"},
      {"", ""},
      {"bad header", "bad header"},      // space: unchanged
      {"x-caf\xC3\xA9", "x-caf\xC3\xA9"},  // non-ASCII: unchanged
      {"a:b", "a:b"},                    // separator: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quarn::base
