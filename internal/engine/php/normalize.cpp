// Decoding of the usual PHP payload encodings, and the text helpers that spell
// out chr() chains, base64 literals and concatenated quoted pieces.
//
// Every decoder is a single linear pass; a decoder with nothing to decode
// returns its input as it is. Malformed escapes are copied unchanged.
#include <cstdint>

#include "internal/base/code_escapes.h"
#include "internal/base/text.h"
#include "internal/engine/php/php_internal.h"

namespace quarn::engine::phpdetail {
namespace {


}  // namespace

std::string urlDecodePHP(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = base::HexDigitValue(text[i + 1]), lo = base::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string phpDecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int hi = base::HexDigitValue(text[i + 2]), lo = base::HexDigitValue(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 4;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string phpDecodeOctal(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  return base::DecodeOctalEscapes(text);
}

std::string phpDecodeUnicode(std::string_view match) {
  // match is "\u{" hex digits "}".
  if (match.size() < 5) return std::string(match);
  std::string_view digits = match.substr(3, match.size() - 4);
  int64_t value = 0;
  for (char c : digits) {
    int v = base::HexDigitValue(c);
    if (v < 0) return std::string(match);
    value = value * 16 + v;
    if (value > INT32_MAX) return std::string(match);  // not a 32-bit number
  }
  if (value > 0x10FFFF) return std::string(match);
  std::string out;
  base::AppendRune(out, static_cast<char32_t>(value));  // a surrogate becomes U+FFFD
  return out;
}

std::pair<std::string, phpNormalizeFacts> phpNormalize(std::string_view input) {
  const PHPTables& t = phpTables();
  phpNormalizeFacts facts;
  if (input.size() > kPHPMaxInput) input = input.substr(0, kPHPMaxInput);

  std::string text;
  if (input.find('\0') != std::string_view::npos) {
    facts.HadNullBytes = true;
    text.reserve(input.size());
    for (char c : input)
      if (c != '\0') text.push_back(c);
  } else {
    text = std::string(input);
  }

  for (int pass = 0; pass < 3; ++pass) {
    if (text.find('%') == std::string::npos) break;
    std::string next = urlDecodePHP(text);
    if (next == text) break;
    text = std::move(next);
    ++facts.URLDecodePasses;
  }

  if (text.find("\\x") != std::string::npos) {
    facts.HadHexEscape = true;
    text = phpDecodeHex(text);
  }

  if (text.find('\\') != std::string::npos && t.octalEscape.Match(text)) {
    facts.HadOctalEscape = true;
    text = phpDecodeOctal(text);
  }

  if (text.find("\\u{") != std::string::npos && t.unicodeEscape.Match(text)) {
    facts.HadUnicodeEscape = true;
    text = t.unicodeEscape.ReplaceAllFunc(text, [](std::string_view m) { return phpDecodeUnicode(m); });
  }

  // A chain needs a "." between two calls.
  if (text.find('.') != std::string::npos && t.chrChain.Match(text)) facts.HadChrChain = true;

  return {std::move(text), facts};
}

bool phpNormalizeKeeps(std::string_view text) {
  return text.size() <= kPHPMaxInput && text.find('\0') == std::string_view::npos &&
         text.find('%') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

std::string phpDecodeBase64Content(std::string_view text) {
  const PHPTables& t = phpTables();
  if (text.find("64_") == std::string_view::npos) return {};  // the name, whatever its case
  auto m = t.base64Arg.FindSubmatch(text);
  if (!m) return {};
  const std::string& literal = (*m)[1];
  // Padded first, then unpadded: the shared decoder accepts exactly the union.
  auto decoded = base::Base64StdDecode(literal);
  if (!decoded) return {};
  for (char ch : *decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F) return {};
  }
  return std::move(*decoded);
}

std::string phpResolveChrChain(std::string_view text) {
  const PHPTables& t = phpTables();
  auto matches = t.chrArg.FindAllSubmatchIndex(text, 128);
  if (matches.size() < 2) return {};
  std::string out;
  for (const auto& groups : matches) {
    std::string_view digits = text.substr(groups[1].begin, groups[1].end - groups[1].begin);
    // Any value above 127 is skipped, so the accumulation can stop there.
    int value = 0;
    bool tooLarge = false;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      if (value > 127) {
        tooLarge = true;
        break;
      }
    }
    if (!tooLarge) out.push_back(static_cast<char>(value));
  }
  return out;
}

std::string phpAssembleConcatString(std::string_view text) { return base::AssembleQuotedParts(text); }

}  // namespace quarn::engine::phpdetail
