#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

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

}  // namespace
}  // namespace quarn::base
