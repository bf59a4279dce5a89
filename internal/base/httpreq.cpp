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

struct RequestLine {
  Regex re;  // never-matching when the pattern failed to compile
  Error err;
};

const RequestLine& requestLineTable() {
  static const RequestLine t = [] {
    RequestLine out;
    auto r = Regex::Compile(R"((?i)^\s*(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS|CONNECT)\s+.*\s+HTTP/)");
    if (r.ok()) {
      out.re = *r;
    } else {
      out.err = Wrap("compile httpRequestLinePattern", r.error());
    }
    return out;
  }();
  return t;
}

const Regex& requestLine() { return requestLineTable().re; }

}  // namespace

Error InitHTTPRequestTables() { return requestLineTable().err; }

bool LooksLikeHTTPRequest(std::string_view text) {
  if (text.size() < 20) return false;
  // The request line ends in "HTTP/", whose letters fold only to their ASCII
  // cases: without it there is nothing to search for. Found from its "/".
  auto holdsHTTPSlash = [&] {
    for (size_t at = text.find('/', 4); at != std::string_view::npos; at = text.find('/', at + 1))
      if (ContainsFoldASCII(text.substr(at - 4, 4), "http")) return true;
    return false;
  };
  if (holdsHTTPSlash() && requestLine().Match(text)) return true;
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
