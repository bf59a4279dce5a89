// The text routines that skip ASCII runs, or normalise only the pieces around
// other code points, against the plain definitions: one code point at a time,
// and NFKC of the whole text in one call. Hostile shapes first, then random
// texts drawn from bytes that stress the boundaries (ASCII letters that
// combining marks follow, U+FFFD, invalid and truncated sequences, Hangul
// jamo, compatibility forms).
#include <utf8proc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

std::string referenceSanitize(std::string_view s, std::vector<size_t>* replacedAt) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      if (replacedAt) replacedAt->push_back(out.size());
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool referenceValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

template <class F>
std::string referenceMap(std::string_view s, F f) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, f(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

std::string referenceNFKC(std::string_view s) {
  std::string clean = referenceSanitize(s, nullptr);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                    static_cast<utf8proc_ssize_t>(clean.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(out, &std::free);
  if (n < 0 || out == nullptr) return clean;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// Whether a maximal run of ASCII word bytes of ToLower(s) is one of words.
bool referenceHasLowerASCIIWord(std::string_view s, std::span<const std::string_view> words) {
  const std::string lower = ToLower(s);
  auto wordByte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (size_t i = 0; i < lower.size();) {
    if (!wordByte(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && wordByte(lower[j])) ++j;
    for (std::string_view w : words)
      if (w == std::string_view(lower).substr(i, j - i)) return true;
    i = j;
  }
  return false;
}

size_t referenceASCIIPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool referenceContainsFoldASCII(std::string_view s, std::string_view needle) {
  return ToLowerASCII(s).find(ToLowerASCII(needle)) != std::string::npos;
}

void expectSame(const std::string& s) {
  SCOPED_TRACE(testing::PrintToString(s.substr(0, 64)));
  EXPECT_EQ(ASCIIPrefixLength(s), referenceASCIIPrefix(s));
  EXPECT_EQ(IsValidUTF8(s), referenceValid(s));
  std::vector<size_t> gotAt, wantAt;
  EXPECT_EQ(SanitizeUTF8(s, &gotAt), referenceSanitize(s, &wantAt));
  EXPECT_EQ(gotAt, wantAt);
  EXPECT_EQ(SanitizeUTF8(std::string(s)), referenceSanitize(s, nullptr));
  EXPECT_EQ(ToLower(s), referenceMap(s, ToLowerRune));
  EXPECT_EQ(ToUpper(s), referenceMap(s, ToUpperRune));
  EXPECT_EQ(NFKC(s), referenceNFKC(s));
  std::string inPlace = s;
  NFKCInPlace(inPlace);
  EXPECT_EQ(inPlace, referenceNFKC(s));
  static constexpr std::string_view kWords[] = {"select", "or", "kill", "i", "a_1", "abcdefghijklmnop"};
  for (size_t k = 1; k <= std::size(kWords); ++k) {
    const std::span<const std::string_view> words(kWords, k);
    EXPECT_EQ(HasLowerASCIIWord(s, words), referenceHasLowerASCIIWord(s, words)) << k;
  }
  for (std::string_view needle : {"%00", "%0A", "%%", "select", "E\xCC\x81", "--", "("})
    EXPECT_EQ(ContainsFoldASCII(s, needle), referenceContainsFoldASCII(s, needle)) << needle;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(TextFastPaths, HostileShapesMatchTheDefinitions) {
  std::string everyByte(4096, '\0');
  for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<char>(i & 0xff);
  const std::string cases[] = {
      "",
      "a",
      "plain ASCII text of more than eight bytes",
      everyByte,
      repeat("\xFF", 100),
      repeat("(", 1000),
      repeat("%25", 300),
      repeat("%", 300) + "00",
      repeat("%0", 300),
      repeat("<div>", 300),
      "e\xCC\x81",                          // e and a combining acute: composes
      "abcdefgh\xCC\x81xyz",                // the mark after an ASCII run of eight
      "abcdefghi\xCC\x81",                  // ... of nine
      "\xCC\x81start",                      // a mark with nothing before it
      "A\xEF\xBF\xBD\xCC\x81",              // a mark after U+FFFD
      "A\xFF\xCC\x81",                      // a mark after an invalid byte
      "a\xCC\xA3\xCC\x87",                  // two marks to reorder
      "a\xCC\x87\xCC\xA3",                  // ... the other way round
      "\xE1\x84\x80\xE1\x85\xA1",           // Hangul L and V jamo: compose
      "\xE1\x84\x80" "x" "\xE1\x85\xA1",    // ... split by ASCII: do not
      "\xEF\xBC\x9C" "script\xEF\xBC\x9E",  // fullwidth brackets
      "\xEF\xAC\x81" "x",                   // ligature fi
      "x\xC3\xA9" "abcdefghijk\xE2\x84\xAA",  // Kelvin sign after a long run
      "\xC0\xAF",                           // overlong
      "\xED\xA0\x80",                       // surrogate
      "\xF4\x90\x80\x80",                   // above U+10FFFF
      "abcdefg\xE2\x82",                    // truncated at the end
      "abcdefgh\xE2\x82" "abcdefgh",        // truncated in the middle
      std::string("\0\0\xC3\xA9\0", 5),
      "\xC4\xB0STANBUL \xCE\xA3\xCE\x91\xCE\xA3",
      "\xEF\xBF\xBD\xEF\xBF\xBD" "a",       // U+FFFD runs
      "\xEF\xBF\xBC\xEF\xBF\xBE",           // neighbours of U+FFFD
  };
  for (const std::string& c : cases) expectSame(c);
}

TEST(TextFastPaths, RandomTextsMatchTheDefinitions) {
  static const std::string_view kPieces[] = {
      "a", "E", "z", " ", "(", "%", "<", "0", "\x7f", std::string_view("\0", 1),
      "\xCC\x81", "\xCC\xA3", "\xCC\x87", "\xE1\x84\x80", "\xE1\x85\xA1", "\xE1\x86\xA8",
      "\xEF\xBF\xBD", "\xEF\xBC\x9C", "\xEF\xBD\x93", "\xEF\xAC\x81", "\xE2\x84\xAA", "\xC3\x80",
      "\xCE\xA3", "\xC4\xB0", "\xF0\x9F\x98\x80", "\xFF", "\xC0", "\x80", "\xE2\x82", "\xED\xA0\x80",
      "abcdefgh", "ABCDEFGHIJ", "%00", "%0a", "%", "SeLeCt", "-", "OR", "_", "1",
  };
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) {
      if (rng() % 4 == 0) {
        s.push_back(static_cast<char>(rng() & 0xff));
      } else {
        s += kPieces[rng() % std::size(kPieces)];
      }
    }
    expectSame(s);
  }
}

// One non-ASCII byte (a lead, a lone continuation, an invalid byte) at each
// position of a text long enough for every block size the scans read.
TEST(TextFastPaths, OneOtherByteAtEveryPosition) {
  for (const char other : {'\xC3', '\x80', '\xFF'}) {
    for (size_t at = 0; at <= 100; ++at) {
      std::string s(100, 'a');
      if (at < s.size()) s[at] = other;
      expectSame(s);
    }
  }
}

// The walks go eight bytes (or four U+FFFD) at a time: every kind of
// non-ASCII piece at every offset of a block of ASCII letters of both cases
// and of U+FFFD runs, with the block's end at every distance.
TEST(TextFastPaths, PiecesAtEveryOffsetOfABlock) {
  static const std::string_view kPieces[] = {
      "\x80", "\xBF", "\xC0", "\xC1", "\xC2", "\xDF", "\xE0", "\xED", "\xEF", "\xF0", "\xF4", "\xF5", "\xFF",
      "\xC3\xA9", "\xCC\x81", "\xE0\xA0", "\xED\xA0\x80", "\xEF\xBF", "\xEF\xBF\xBC", "\xE2\x84\xAA",
      "\xC4\xB0", "\xF0\x9F\x98\x80", "\xF0\x9F\x98", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xCC\x81"};
  const std::string blocks[] = {"AbCdEfGhIjKlMnOpQrStUvWxYz@[`{09", repeat("\xEF\xBF\xBD", 13),
                                repeat("Z\xEF\xBF\xBD", 9)};
  for (const std::string& block : blocks)
    for (std::string_view piece : kPieces)
      for (size_t at = 0; at <= block.size(); ++at)
        for (size_t cut : {block.size(), at + piece.size() + 1, at + piece.size() + 7}) {
          std::string s = block.substr(0, at) + std::string(piece) + block.substr(at);
          s.resize(std::min(s.size(), cut));
          expectSame(s);
        }
}

// Runs of replaced bytes, of word bytes and of bytes between words are
// taken sixteen at a time: a piece that ends such a run (a valid sequence, a
// lead that may start one, a special form, a word) at every offset of a run
// longer than two steps, with the text's end at every distance from it.
TEST(TextFastPaths, PiecesAtEveryOffsetOfALongRun) {
  static const std::string_view kPieces[] = {
      "\xC3\xA9", "\xE2\x84\xAA", "\xC4\xB0", "\xC4", "\xE2", "\xE2\x84", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
      "\xE0\xA0", "\xED\xA0\x80", "\xC2", "\xF4", "a", "Z", "_", "or", " or ", ";", "\x7F", "\x80"};
  // Every lead and every lone byte from 0xC0 on, then ASCII control bytes.
  std::string leads(96, '\0');
  for (size_t i = 0; i < leads.size(); ++i) leads[i] = static_cast<char>(0xC0 + i);
  const std::string runs[] = {
      repeat("\xFF\x80\xC3", 17),                            // replaced bytes, a lead among them
      repeat("\xC0\xF5\xBF\xC1", 12),
      leads,
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_",  // one word
      "!#$%&()*+,-./:;<=>?@[]^`{|}~ \t\n\x01\x80\xBF\xFF\xF5\xC0" + repeat("-", 20),  // no word
  };
  for (const std::string& run : runs)
    for (std::string_view piece : kPieces)
      for (size_t at = 0; at <= run.size(); ++at)
        for (size_t cut : {run.size() + piece.size(), at + piece.size(), at + piece.size() + 1, at + piece.size() + 17}) {
          std::string s = run.substr(0, at) + std::string(piece) + run.substr(at);
          s.resize(std::min(s.size(), cut));
          expectSame(s);
        }
}

// The word walk reads only two non-ASCII forms as ASCII letters: no other
// code point lower-cases to ASCII.
TEST(TextFastPaths, OnlyTwoCodePointsLowerCaseToASCII) {
  std::vector<char32_t> toASCII;
  for (char32_t r = 0x80; r <= 0x10FFFF; ++r)
    if ((r < 0xD800 || r > 0xDFFF) && ToLowerRune(r) < 0x80) toASCII.push_back(r);
  EXPECT_EQ(toASCII, (std::vector<char32_t>{0x130, 0x212A}));
  const std::string_view kill[] = {"kill"};
  EXPECT_TRUE(HasLowerASCIIWord("\xE2\x84\xAAILL;", kill));
  EXPECT_FALSE(HasLowerASCIIWord("\xE2\x84ILL;", kill));
  EXPECT_FALSE(HasLowerASCIIWord("skill\xC4\xB0", kill));
}

// The replacement character maps to itself without asking the tables.
TEST(TextFastPaths, ReplacementCharacterIsCaseless) {
  EXPECT_EQ(ToLowerRune(kReplacementChar), static_cast<char32_t>(utf8proc_tolower(0xFFFD)));
  EXPECT_EQ(ToUpperRune(kReplacementChar), static_cast<char32_t>(utf8proc_toupper(0xFFFD)));
}

// The matcher's copy of a text with invalid bytes: offsets of a match refer
// to the original bytes whatever the runs around the replacements.
TEST(TextFastPaths, RegexOffsetsOverReplacedBytes) {
  auto re = Regex::Compile("b+");
  ASSERT_TRUE(re.ok());
  const std::string text = "abcdefgh\xFF\xFE" "ab\xFF" "bbb\xC3\xA9";
  auto m = re->FindSubmatchIndex(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0].begin, 1u);
  auto all = re->FindAllIndex(text);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].begin, 11u);
  EXPECT_EQ(all[2].begin, 13u);
  EXPECT_EQ(all[2].end, 16u);
}

}  // namespace
}  // namespace quarn::base
