// The XSS pre-check against its definition: any of "<", ">", "&", "%" or
// NUL, else one of the words in the Unicode lower-cased text. Hostile shapes
// (long runs of the bytes the check looks closer at) and random texts made of
// the words' pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/text.h"
#include "internal/engine/scan/scan.h"

namespace quarn::engine {
namespace {

bool definition(std::string_view text) {
  for (char c : std::string_view("<>&%\0", 5))
    if (text.find(c) != std::string_view::npos) return true;
  const std::string lower = base::ToLower(text);
  for (std::string_view w : {"javascript:", "vbscript:", "data:text", "data:image/svg", "expression("})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(XSSPreCheck, MatchesItsDefinition) {
  const std::string shapes[] = {
      repeat("(", 5000),
      repeat(":", 5000),
      repeat("n(", 2000),
      repeat("t:", 2000),
      repeat("a:", 2000),
      repeat("expression", 500),
      repeat("expressio", 500) + "n(",
      repeat("(", 100) + "Expression(",
      "EXPRESSION(",
      "xpression(",
      "n(",
      ":",
      "javascript:",
      "avascript:",
      "JaVaScRiPt:",
      "vbscript:x",
      "data:",
      "data:tex",
      "data:text",
      "DATA:image/svG",
      "data:image/sv",
      "expression\xE2\x80\x8B(",
      "EXPRESS\xC4\xB0ON(",
      "JAVASCR\xC4\xB0PT:",
      "\xE2\x84\xAA" "data:text",
      "d\xC3\xA1ta:text",
      std::string("\0", 1),
      "\xFF\xFE" "javascript:",
  };
  for (const std::string& s : shapes) EXPECT_EQ(hasXSSPreCheckChars(s), definition(s)) << s.substr(0, 40);

  static const std::string_view kPieces[] = {
      "java", "script", ":", "vb", "data", "text", "image/svg", "expression", "(", "n", "N", "t", "A", "E",
      " ", "x", "\xC4\xB0", "\xE2\x84\xAA", "\xFF", "<", "%", "SCRIPT", "IMAGE", "EXPRESSION", "Data",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Most short; some long enough to be read in blocks, with words across
    // the blocks' edges.
    const size_t n = round % 8 == 0 ? rng() % 48 : rng() % 12;
    for (size_t k = 0; k < n; ++k) {
      // The bytes that decide alone are rare, so that the words decide most texts.
      size_t pick = rng() % std::size(kPieces);
      if ((kPieces[pick] == "<" || kPieces[pick] == "%") && rng() % 8 != 0) pick = 0;
      s += kPieces[pick];
    }
    EXPECT_EQ(hasXSSPreCheckChars(s), definition(s)) << s;
  }
}

}  // namespace
}  // namespace quarn::engine
