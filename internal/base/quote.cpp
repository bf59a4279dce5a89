/*
 * Builds the quoted text rune by rune: AppendQuoted decodes at i, writes an escape or the original
 * bytes, and moves i past what it read. Quote does the same into an empty string.
 */
#include "internal/base/quote.h"

#include <utf8proc.h>

#include "internal/base/text.h"

namespace quarn::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // Letters, marks, numbers, punctuation and symbols; not spaces, separators,
  // controls, format characters, surrogates, private use or unassigned.
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering its categories so that LU to SO covers exactly letters through
  // symbols, with the separators after SO.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, char32_t v, int digits) {
  // Highest digit first: with 4 digits the shifts are 12, 8, 4 and 0, so 0x200b gives "200b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // The size tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
    // printed as it is.
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, static_cast<size_t>(d.size)));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace quarn::base
