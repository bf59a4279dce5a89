// Undoing the encodings attackers wrap Python payloads in: URL escapes (up to
// three layers), \x, octal and \u/\U escapes, NUL padding, chr() chains and
// base64 literals. Each decoder is one linear pass into a growing buffer.
#include <cstdint>
#include <optional>

#include "internal/base/code_escapes.h"
#include "internal/base/text.h"
#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

// Decimal digits as a signed 64-bit number; nullopt when it does not fit.
std::optional<int64_t> parseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (d < 0 || d > 9) return std::nullopt;
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool isRejectedControl(unsigned char b) { return b <= 0x08 || (b >= 0x0E && b <= 0x1F) || b == 0x7F; }

}  // namespace

std::string pyURLDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = base::HexDigitValue(text[i + 1]), l = base::HexDigitValue(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>((h << 4) | l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string pyDecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int h = base::HexDigitValue(text[i + 2]), l = base::HexDigitValue(text[i + 3]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>((h << 4) | l));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string pyDecodeOctal(std::string_view text) { return base::DecodeOctalEscapes(text); }

std::string pyDecodeUnicode(std::string_view text) {
  return tables().unicodeEscape.ReplaceAllFunc(text, [](std::string_view m) {
    // Four or eight hex digits read as a signed 32-bit number.
    uint64_t v = 0;
    for (char c : m.substr(2)) v = v * 16 + static_cast<uint64_t>(base::HexDigitValue(c));
    if (v > INT32_MAX || v > 0x10FFFF) return std::string(m);
    std::string out;
    base::AppendRune(out, static_cast<char32_t>(v));  // a surrogate becomes U+FFFD
    return out;
  });
}

std::pair<std::string, pyNormalizeFacts> pyNormalize(std::string_view input) {
  pyNormalizeFacts f;
  std::string s(input.substr(0, kPyMaxInput));
  if (s.find('\0') != std::string::npos) {
    f.HadNullBytes = true;
    std::erase(s, '\0');
  }
  // No "%" means no pass can change the text; skip the copies.
  for (int pass = 0; pass < 3 && s.find('%') != std::string::npos; ++pass) {
    std::string d = pyURLDecode(s);
    if (d == s) break;
    s = std::move(d);
    ++f.URLDecodePasses;
  }
  if (s.find("\\x") != std::string::npos) {
    f.HadHexEscape = true;
    s = pyDecodeHex(s);
  }
  const pyTables& t = tables();
  if (s.find('\\') != std::string::npos && t.octalEscape.Match(s)) {
    f.HadOctalEscape = true;
    s = pyDecodeOctal(s);
  }
  if (s.find('\\') != std::string::npos && t.unicodeEscape.Match(s)) {
    f.HadUnicodeEscape = true;
    s = pyDecodeUnicode(s);
  }
  if (t.chrChain.Match(s)) f.HadChrChain = true;
  return {std::move(s), f};
}

bool pyNormalizeKeeps(std::string_view text) {
  return text.size() <= kPyMaxInput && text.find('\0') == std::string_view::npos &&
         text.find('%') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

std::string pyResolveChrChain(std::string_view text) {
  auto matches = tables().chrCall.FindAllSubmatch(text, 128);
  if (matches.size() < 2) return {};
  std::string out;
  for (const auto& m : matches) {
    auto v = parseDecimal(m[1]);
    if (!v || *v > 127) continue;
    out.push_back(static_cast<char>(*v));
  }
  return out;
}

std::string pyDecodeBase64Content(std::string_view text) {
  auto m = tables().base64Literal.FindSubmatch(text);
  if (!m) return {};
  // Accepts padded and then unpadded input; left-over bits are ignored.
  auto decoded = base::Base64StdDecode((*m)[1]);
  if (!decoded) return {};
  for (char c : *decoded) {
    if (isRejectedControl(static_cast<unsigned char>(c))) return {};
  }
  return std::move(*decoded);
}

}  // namespace quarn::engine::python_detail
