/*
 * Escapes text for JSON strings, by trimming the quotes off AppendJSONString's output, and for
 * XML, in one pass over the input. That pass never rereads its own output, so the "&" of an added
 * "&lt;" is not escaped again.
 */
#include "internal/base/escape.h"

#include "internal/base/json.h"

namespace quarn::base {

std::string jsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  // AppendJSONString always writes the two quotes.
  return out.substr(1, out.size() - 2);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace quarn::base
