#include "internal/base/httpreq.h"

#include <string>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

constexpr std::string_view kHeaderPrefixes[] = {
    "user-agent:",      "host:",          "accept:",     "accept-encoding:", "accept-language:",
    "content-type:",    "content-length:", "connection:", "cache-control:",   "cookie:",
    "referer:",         "origin:",         "authorization:",
};

const Regex& requestLine() {
  static const Regex re = [] {
    auto r = Regex::Compile(R"((?i)^\s*(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS|CONNECT)\s+.*\s+HTTP/)");
    // A fixed pattern that the tests compile; never-matching should it fail.
    return r.ok() ? *r : Regex();
  }();
  return re;
}

}  // namespace

bool LooksLikeHTTPRequest(std::string_view text) {
  if (text.size() < 20) return false;
  if (requestLine().Match(text)) return true;
  if (!Contains(text, "\r\n")) return false;
  if (Contains(text, "HTTP/1.") || Contains(text, "HTTP/2")) return true;
  // Unicode lower-casing, as header names are matched: the Kelvin sign lowers to "k".
  std::string lower = ToLower(text);
  for (std::string_view p : kHeaderPrefixes) {
    if (Contains(lower, p)) return true;
  }
  return false;
}

}  // namespace quarn::base
