/*
 * Escapes text for HTML by copying unchanged stretches whole and putting a replacement between
 * them.
 */
#include "internal/base/html.h"

namespace quarn::base {

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      default: continue;
    }
    // For "a<b" this copies "a", the replacement follows, start becomes 2, and the last append
    // adds "b".
    out.append(s.substr(start, i - start));
    out += rep;
    start = i + 1;
  }
  out.append(s.substr(start));
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  AppendHTMLEscaped(out, s);
  return out;
}

}  // namespace quarn::base
