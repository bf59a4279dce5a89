/*
 * Judges whether a text is a raw HTTP request, going from a request-line pattern to plain searches
 * for version marks and header names. The pattern and its compile error live in one static table,
 * built on first use by whichever public function is called first.
 */
#include "internal/base/http_request.h"

#include <array>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

struct HTTPRequestTables {
  Regex requestLine;
  Error error;
};

const HTTPRequestTables& tables() {
  static const HTTPRequestTables t = [] {
    HTTPRequestTables out;
    auto re = Regex::Compile(R"((?i)^\s*(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS|CONNECT)\s+.*\s+HTTP/)");
    if (!re.ok()) {
      // Kept in the table, so every call of InitHTTPRequestTables returns the same error.
      out.error = Wrap("compile httpRequestLinePattern", re.error());
    } else {
      out.requestLine = std::move(re).value();
    }
    return out;
  }();
  return t;
}

constexpr std::array<std::string_view, 13> kHTTPHeaderPrefixes = {
    "user-agent:",     "host:",          "accept:",     "accept-encoding:", "accept-language:",
    "content-type:",   "content-length:", "connection:", "cache-control:",   "cookie:",
    "referer:",        "origin:",        "authorization:"};

}  // namespace

Error InitHTTPRequestTables() { return tables().error; }

bool LooksLikeHTTPRequest(std::string_view text) {
  if (text.size() < 20) return false;
  if (tables().requestLine.Match(text)) return true;
  // From here on CR LF is required: "host: x" on a single line is not a request.
  if (!Contains(text, "\r\n")) return false;
  if (Contains(text, "HTTP/1.") || Contains(text, "HTTP/2")) return true;
  // The prefixes are lower case, so the text must be too; the copy is made only once the cheaper
  // tests have not decided.
  std::string lower = ToLower(text);
  for (std::string_view p : kHTTPHeaderPrefixes) {
    if (Contains(lower, p)) return true;
  }
  return false;
}

}  // namespace quarn::base
