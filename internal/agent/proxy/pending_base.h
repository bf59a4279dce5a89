// Stand-ins for base kit helpers that land with the HTTP server work; removed
// once that is merged (then base::Quote and base::HTMLEscape are used).
#pragma once

#include <string>
#include <string_view>

namespace quarn::agent::proxy::pending {

inline std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace quarn::agent::proxy::pending
