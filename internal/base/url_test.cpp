#include "internal/base/url.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn::base
