// The normalisation's two pattern questions with their byte gates against
// the patterns asked directly: the gates only skip texts without "&" and ";"
// (character references) or without ":" (spaced protocols).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

// Asks each gate function and its bare pattern the same question and wants equal answers, down to
// the span of every capture group. The ASSERT lines return from this helper before a missing
// result is dereferenced or an index runs past the shorter list; the caller then goes on with its
// next string.
void expectSame(const XSSTables& t, const std::string& s) {
  EXPECT_EQ(xssEntityIn(t, s), t.entityPattern.Match(s)) << s;
  auto got = xssSpacedProtocolIn(t, s);
  auto want = t.spacedProtocolPattern.FindSubmatchIndex(s);
  ASSERT_EQ(got.has_value(), want.has_value()) << s;
  if (got) {
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].begin, (*want)[i].begin) << s;
      EXPECT_EQ((*got)[i].end, (*want)[i].end) << s;
    }
  }
}

TEST(XSSNormalizeGates, SameAnswersAsThePatterns) {
  const XSSTables& t = xssTables();
  // Some literals are split in two because a hex escape takes every hex digit that follows: "\xAA"
  // "elvin;" written as one would swallow the "e".
  const std::string shapes[] = {
      "", "&amp;", "&AMP;", "&#x3c;", "&#60;", "&lt", "lt;", "&;", "&a;", "&\xE2\x84\xAA" "elvin;",
      "java script:", "j a v a s c r i p t :", "JAVA\tSCRIPT:", "vb script:", "d a t a:", "data", "javascript",
      "\xC5\xBF" "cript:", "d\xFF" "ata:", "a&b=c;d", "x:y", std::string(3000, '&'), std::string(3000, ':'),
      "& amp;", "&'a;", "&#;", "&\xC5\xBF" "hy;", "&\xFF;", "9:", "a :", "T\n:", "data \t\r\f:", "javascrip t:",
      "vbscript \v:", std::string(2000, ' ') + ":", "&" + std::string(2000, ' ') + ";",
  };
  for (const std::string& s : shapes) expectSame(t, s);

  static const std::string_view kPieces[] = {"&", ";", ":", "#", "x", "3c", "amp", "lt", "java", "script", "vb",
                                             "data", " ", "\t", "\n", "\v", "J", "A", "T", "\xE2\x84\xAA", "\xFF",
                                             "d", "'", "9", "\xC5\xBF"};
  // The fixed seed and the plain modulo, instead of a library distribution, give the same 20000
  // strings on every platform. Each joins zero to nine pieces, so the empty string comes up too.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const size_t n = rng() % 10;
    for (size_t k = 0; k < n; ++k) s += kPieces[rng() % std::size(kPieces)];
    expectSame(t, s);
  }
}

}  // namespace
}  // namespace quarn::engine
