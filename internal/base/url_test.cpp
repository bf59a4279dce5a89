#include "internal/base/url.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace quarn::base {
namespace {

TEST(ParseURL, Parts) {
  struct {
    std::string in, scheme, host, hostname, port, path, query, opaque;
  } cases[] = {
      {"http://192.0.2.10", "http", "192.0.2.10", "192.0.2.10", "", "", "", ""},
      {"HTTPS://Shop.Example:8443/a/b?x=1#f", "https", "Shop.Example:8443", "Shop.Example", "8443", "/a/b", "x=1", ""},
      {"http://[::1]", "http", "[::1]", "::1", "", "", "", ""},
      {"http://[::1]:81/", "http", "[::1]:81", "::1", "81", "/", "", ""},
      {"http://user:pw@h:1", "http", "h:1", "h", "1", "", "", ""},
      {"unix:", "unix", "", "", "", "", "", ""},
      {"unix:/run/a.sock", "unix", "", "", "", "/run/a.sock", "", ""},
      {"fcgi:unix:/run/php.sock?root=/srv", "fcgi", "", "", "", "", "root=/srv", "unix:/run/php.sock"},
      {"/just/a/path?q", "", "", "", "", "/just/a/path", "q", ""},
      {"localhost", "", "", "", "", "localhost", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
  }
}

TEST(ParseURL, Errors) {
  struct {
    std::string in, err;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:8x", "parse \"http://h:8x\": invalid port \":8x\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://x/\n", "parse \"http://x/\\n\": invalid control character in URL"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message(), c.err);
  }
}

TEST(URLTest, RedactedURLHidesOnlyThePassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://u:secret@h.example/x?y=1", "https://u:xxxxx@h.example/x?y=1"},
      {"http://u:p@ss:w@rd@h:8080", "http://u:xxxxx@h:8080"},
      {"http://:secret@h/", "http://:xxxxx@h/"},
      {"http://user@h/a@b", "http://user@h/a@b"},
      {"http://h/path?mail=a:b@c", "http://h/path?mail=a:b@c"},
      {"http://h#u:p@x", "http://h#u:p@x"},
      {"not a url u:p@h", "not a url u:p@h"},
      {R"(parse upstream "http://admin:hunter2@[::1": parse "http://admin:hunter2@[::1": missing ']')",
       R"(parse upstream "http://admin:xxxxx@[::1": parse "http://admin:xxxxx@[::1": missing ']')"},
      {"listening on 127.0.0.1:1 \xE2\x86\x92 https://a:b@h:8443 and more@x", "listening on 127.0.0.1:1 \xE2\x86\x92 https://a:xxxxx@h:8443 and more@x"},
      {"unix:/run/app.sock", "unix:/run/app.sock"},
      {"fcgi://u:p@php:9000?root=/srv", "fcgi://u:xxxxx@php:9000?root=/srv"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedURL(c.in), c.want) << c.in;
}

TEST(EncodeForm, KeysInOrderValuesEscaped) {
  EXPECT_EQ(EncodeForm({{"secret", "s&t"}, {"response", "tok en"}, {"remoteip", "203.0.113.7"}}),
            "remoteip=203.0.113.7&response=tok+en&secret=s%26t");
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
  EXPECT_EQ(EncodeForm({}), "");
  auto back = ParseQuery(EncodeForm({{"k", "=%+é"}}));
  ASSERT_TRUE(back.error.ok());
  ASSERT_EQ(back.pairs.size(), 1u);
  EXPECT_EQ(back.pairs[0].second, "=%+é");
}

TEST(Query, EscapeTable) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"azAZ09-_.~", "azAZ09-_.~"},
      {"a b+c", "a+b%2Bc"},
      {"k=v&w;x", "k%3Dv%26w%3Bx"},
      {"tok/en==", "tok%2Fen%3D%3D"},
      {std::string("\x00\x7f\xc3\xa9", 4), "%00%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
    std::string out = "x";
    AppendQueryEscape(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
    EXPECT_EQ(QueryUnescape(c.want).value(), c.in);
  }
  std::string out = "x";
  EXPECT_TRUE(AppendQueryUnescape(out, "a+%41%c3%A9").ok());
  EXPECT_EQ(out, "xa A\xc3\xa9");
  EXPECT_EQ(AppendQueryUnescape(out, "b%4").message(), "invalid URL escape \"%4\"");
}

// Where the first escape or "+" stands does not change the result: before,
// inside or after a plain run, or nowhere; the path form keeps "+".
TEST(Query, UnescapeAroundPlainRuns) {
  const struct {
    std::string in, query, path;
    bool ok = true;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a+b", "a b", "a+b"},
      {"a+b%41", "a bA", "a+bA"},
      {"a%41+b", "aA b", "aA+b"},
      {"%41", "A", "A"},
      {"+", " ", "+"},
      {"abc+", "abc ", "abc+"},
      {"abc%", "", "", false},
      {"abc+%4g", "", "", false},
  };
  for (const auto& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    ASSERT_EQ(q.ok(), c.ok) << c.in;
    ASSERT_EQ(p.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(q.value(), c.query) << c.in;
    EXPECT_EQ(p.value(), c.path) << c.in;
  }
  std::string out = "x";
  EXPECT_EQ(AppendQueryUnescape(out, "ab+c%zz").message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(out, "xab c");
}

// Plain runs are copied sixteen bytes at a time: an escape, a "+" or a bad
// escape at every place of a text up to a few blocks long, and at the end of
// one, gives what a byte-at-a-time reading gives.
TEST(Query, UnescapeAtEveryPlaceOfABlock) {
  auto byteAtATime = [](std::string_view s, bool plusIsSpace, std::string& out) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+' && plusIsSpace) {
        out += ' ';
      } else if (s[i] != '%') {
        out += s[i];
      } else if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
        out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
        i += 2;
      } else {
        return false;
      }
    }
    return true;
  };
  for (std::string_view mark : {"%41", "+", "%4", "%zz", "%2B+%25", "%"}) {
    for (size_t size : {size_t{15}, size_t{16}, size_t{17}, size_t{47}, size_t{70}}) {
      for (size_t at = 0; at <= size; ++at) {
        std::string in(size, 'a');
        for (size_t k = 0; k < size; ++k) in[k] = static_cast<char>('a' + k % 26);
        in.insert(at, mark);
        std::string want;
        const bool ok = byteAtATime(in, true, want);
        std::string wantPath;
        byteAtATime(in, false, wantPath);
        auto q = QueryUnescape(in);
        auto p = PathUnescape(in);
        ASSERT_EQ(q.ok(), ok) << in;
        ASSERT_EQ(p.ok(), ok) << in;
        std::string appended = "x";
        EXPECT_EQ(AppendQueryUnescape(appended, in).ok(), ok) << in;
        EXPECT_EQ(appended, "x" + want) << in;  // on an error, what came before it
        if (!ok) continue;
        EXPECT_EQ(q.value(), want) << in;
        EXPECT_EQ(p.value(), wantPath) << in;
      }
    }
  }
}

TEST(Query, ReescapeIsEscapeOfUnescape) {
  const std::string texts[] = {"",      "abc",    "a+b",    "%41%42", "%2b%2B", "%20+",  "a%40b.example",
                               "%e9%C3", "~-._",  "%25%3D", "%00",    "\xff=&;", "value+7919", "+%2B+"};
  for (const auto& t : texts) {
    std::string out = "x";
    AppendQueryReescape(out, t);
    EXPECT_EQ(out, "x" + QueryEscape(QueryUnescape(t).value())) << t;
  }
}

// A query split the plain way, byte by byte: the escaped pairs that parse
// and the first error.
struct PlainSplit {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::string error;
};
PlainSplit plainSplit(std::string_view q) {
  PlainSplit r;
  size_t start = 0;
  while (start < q.size()) {
    const size_t amp = std::min(q.find('&', start), q.size());
    const std::string_view pair = q.substr(start, amp - start);
    start = amp + 1;
    if (pair.find(';') != std::string_view::npos) {
      if (r.error.empty()) r.error = "invalid semicolon separator in query";
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq), v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto kd = QueryUnescape(k), vd = QueryUnescape(v);
    if (!kd.ok() || !vd.ok()) {
      if (r.error.empty()) r.error = (!kd.ok() ? kd.error() : vd.error()).message();
      continue;
    }
    r.pairs.emplace_back(k, v);
  }
  return r;
}

// SplitQuery is ParseQuery without the decoding: the same pairs, in the same
// order, and the same first error, as a plain split finds them.
TEST(Query, SplitQueryIsParseQueryLeftEscaped) {
  const std::string queries[] = {
      "",          "&",         "a",          "a=",          "=",            "=v",           "a=1&b=%41&&c&d=x;y&a=2",
      "a=%zz&b=1", "a=1&b=%4",  "%zz=1&a=2",  "a=b=c",       "a+b=c+d",      "%41%42=%43&x", "k=%%41",
      ";",         "a=1;b=2",   "a=%4;",      "x=%e9%C3%a9", "a=%41%&b",     "&&a&&",        "a=%2",
      "a=%2B%3D",  "a=%2b",     "a=%7E",      "a=%20",       "a=*",          "a=b+c&d=%40",  "\xc3\xa9=1",
      "a=%C3%A9",  "~._-=+",    "a=1&=&b",    "%5F=1",       "a=%FF%00",     "k=%3d",        "a=x=y",
  };
  // The same pairs side by side in long texts, so that stops fall on every
  // position of the scanner's blocks and texts end inside and at their edge.
  std::vector<std::string> all(std::begin(queries), std::end(queries));
  for (size_t shift = 0; shift < 70; shift += 3) {
    std::string joined(shift, 'p');
    for (const auto& q : queries) joined += q + "&" + std::string(shift % 17, 'x') + "=";
    for (size_t cut : {joined.size(), joined.size() - 1, size_t{64}, size_t{127}, size_t{128}}) {
      all.push_back(joined.substr(0, std::min(cut, joined.size())));
    }
  }
  // Every byte value in a key and in a value, at each offset of a block.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += std::string("k") + static_cast<char>(b) + "=v" + static_cast<char>(b) + "&";
  for (size_t shift = 0; shift < 64; shift += 7) all.push_back(std::string(shift, 'a') + everyByte);
  for (const auto& q : all) {
    const QueryPairs parsed = ParseQuery(q);
    const RawQueryPairs raw = SplitQuery(q);
    const PlainSplit plain = plainSplit(q);
    EXPECT_EQ(raw.error, parsed.error) << q;
    EXPECT_EQ(raw.error.message(), plain.error) << q;
    ASSERT_EQ(raw.pairs.size(), parsed.pairs.size()) << q;
    ASSERT_EQ(raw.pairs.size(), plain.pairs.size()) << q;
    for (size_t i = 0; i < raw.pairs.size(); ++i) {
      EXPECT_EQ(raw.pairs[i].key, plain.pairs[i].first) << q;
      EXPECT_EQ(raw.pairs[i].value, plain.pairs[i].second) << q;
      EXPECT_EQ(raw.pairs[i].keyEscaped, raw.pairs[i].key.find_first_of("%+") != std::string_view::npos) << q;
      EXPECT_EQ(QueryUnescape(raw.pairs[i].key).value(), parsed.pairs[i].first) << q;
      EXPECT_EQ(QueryUnescape(raw.pairs[i].value).value(), parsed.pairs[i].second) << q;
      // Views into the query itself.
      EXPECT_TRUE(raw.pairs[i].key.data() >= q.data() && raw.pairs[i].key.data() <= q.data() + q.size()) << q;
      // Canonical: the pair's text is its re-escaped form.
      const auto& [key, value] = parsed.pairs[i];
      const bool hasEquals = raw.pairs[i].value.data() != nullptr;
      const std::string text(raw.pairs[i].key.data(), hasEquals ? raw.pairs[i].value.data() + raw.pairs[i].value.size()
                                                                : raw.pairs[i].key.data() + raw.pairs[i].key.size());
      EXPECT_EQ(raw.pairs[i].canonical, hasEquals && text == QueryEscape(key) + "=" + QueryEscape(value)) << q;
    }
  }
  EXPECT_EQ(SplitQuery("a=%zz&b=%4;").error.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(SplitQuery("b=%4;&a=%zz").error.message(), "invalid semicolon separator in query");
  EXPECT_EQ(SplitQuery("a=1&%4=x").error.message(), "invalid URL escape \"%4\"");
}

}  // namespace
}  // namespace quarn::base
