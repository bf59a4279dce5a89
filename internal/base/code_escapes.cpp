/*
 * Scans text once from left to right, building a new string and leaving the input untouched.
 */
#include "internal/base/code_escapes.h"

namespace quarn::base {
namespace {
bool isOctal(char c) { return c >= '0' && c <= '7'; }
}  // namespace

std::string DecodeOctalEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 2 < text.size() && isOctal(text[i + 1])) {
      size_t j = i + 1;
      int value = 0, digits = 0;
      while (j < text.size() && digits < 3 && isOctal(text[j])) {
        value = value * 8 + (text[j] - '0');
        ++j;
        ++digits;
      }
      // "\101" gives 1*64 + 0*8 + 1 = 65, the letter A. On refusal only the backslash is copied
      // below, and its digits follow as ordinary bytes.
      if (digits >= 2 && value <= 255) {
        out.push_back(static_cast<char>(value));
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string AssembleQuotedParts(std::string_view text) {
  std::string out;
  char quote = 0;
  for (char c : text) {
    if (quote == 0) {
      if (c == '\'' || c == '"') quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      out.push_back(c);
    }
  }
  // An unclosed quote is no error: everything after it has been kept.
  return out;
}

}  // namespace quarn::base
