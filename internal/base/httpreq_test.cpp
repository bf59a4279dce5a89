#include "internal/base/httpreq.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::base {
namespace {

TEST(LooksLikeHTTPRequest, Cases) {
  ASSERT_TRUE(InitHTTPRequestTables().ok()) << InitHTTPRequestTables().message();
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"GET /index.html HTTP/1.1", true},           // request line, no CR LF
      {"  post /api/v1/items  HTTP/2", true},       // leading blanks, any case
      {"GET /a HTTP/", false},                       // 12 bytes: too short
      {"GET /abcdef HTTP/1.", false},               // 19 bytes
      {"GET /abcdefgh HTTP/1", true},               // 20 bytes
      {"hello\nGET /index.html HTTP/1.1", false},  // not at the start, LF only
      {"GET /index.html\nHTTP/1.1 more text", true},  // the blank before HTTP/ may be a line feed
      {"some text here\r\nHost: example", true},
      {"some text here\r\nhOsT: example", true},
      {"some text here\nHost: example", false},
      {"a body of text\r\nthen HTTP/1.0", true},
      {"a body of text\r\nthen http/1.0", false},  // the version marker is case-sensitive
      {"a body of text\r\nthen nothing", false},
      {"payload line one\r\nCoo\xE2\x84\xAAie: a=b", true},  // Kelvin sign lowers to "k"
      {"SELECT * FROM users WHERE id = 1", false},
      {"GET /index.html hTtP/1.1", true},        // the request line's marker folds case
      {"GET /index.html HTTPS/1.1 x", false},    // no "HTTP/" at all
      {"/GET /index.html HTTP/1.1", false},      // a "/" before the fourth byte
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeHTTPRequest(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quarn::base
