/*
 * Checks the text helpers, and at the end the URL unescaping and query parsing of url.h, against
 * literal inputs and results. The tests share no state and can run in any order; several walk a
 * local table and stream the input into the failure message, so that the failing row can be found.
 * Non-ASCII text is written as hex byte escapes, and a literal has to be split wherever a hex
 * digit follows one, as in "\x9F" "e", or the digit would join the escape.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include "internal/base/url.h"

namespace quarn::base {
namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  // Both fields own their bytes: TrimSpace returns a view, here into c.in, which outlives the
  // comparison.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // NBSP and ideographic space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},           // invalid bytes are not space
      {"", ""},
      {"x", "x"},
      {"ab", "ab"},
      {" ", ""},
      {"\v\f", ""},
      {"x\r", "x"},
      {"\tx", "x"},
      {"x \xC2\x85", "x"},  // an ASCII start, a NEL end
      {"\xC2\xA0" "x.", "x."},
      {"\x1F" "x\x1C", "\x1F" "x\x1C"},  // separators are not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, CaseMappingReadsInvalidBytesAsReplacement) {
  EXPECT_EQ(ToLower("SELECT"), "select");
  // Each code point maps without regard to its neighbours, so the closing sigma becomes the
  // ordinary CF 83 and not the word-final CF 82.
  EXPECT_EQ(ToLower("\xC3\x80\xCE\xA3"), "\xC3\xA0\xCF\x83");  // À Σ -> à σ
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");    // simple mapping keeps ß
  // The result can be longer than the input: the single byte FF turns into the three bytes of
  // U+FFFD, so two bytes become four.
  EXPECT_EQ(ToLower("A\xFF"), "a\xEF\xBF\xBD");
  struct Fold {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"Block_Threshold", "block_threshold", true},
      {"block", "blocks", false},
      {"", "", true},
      {"@", "`", false},  // one case bit apart, but not letters
      {"[", "{", false},
      {"ho\xC5\xBFt", "HOST", true},           // long s folds to s
      {"\xE2\x84\xAA" "ey", "key", true},       // Kelvin sign folds to k
      {"ke\xE2\x84\xAA", "kek", true},
      {"k\xC3\xA9y", "K\xC3\x89Y", true},
      {"k\xC3\xA9y", "K\xC3\x89Z", false},
      {"a\xFF", "A\xFE", true},                // both read as U+FFFD
  };
  // Each pair is tried both ways round, since the special form stands on one side only. Byte
  // lengths may differ between equal texts: the long s row compares five bytes with four.
  for (const auto& f : folds) {
    EXPECT_EQ(EqualFold(f.a, f.b), f.equal) << f.a << " / " << f.b;
    EXPECT_EQ(EqualFold(f.b, f.a), f.equal) << f.b << " / " << f.a;
  }
}

// Setting bit 0x20 is not enough to fold: "-" (2D) and "\r" (0D) both give 2D, and the bytes A9
// and 89 both give A9. Only the check that the result lies in a to z keeps these rows unequal.
TEST(Text, EqualFoldASCIIFoldsLettersOnly) {
  struct Fold {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"Content-Length", "content-length", true},
      {"Content-Length", "Content-Type", false},
      {"te", "TE", true},
      {"", "", true},
      {"x-a", "x-ab", false},
      {"@", "`", false},  // one case bit apart, but not letters
      {"[", "{", false},
      {"-", "\r", false},
      {"\xE2\x84\xAA" "ey", "key", false},  // no Unicode folding: the Kelvin sign is not k here
      {"k\xC3\xA9y", "K\xC3\x89Y", false},
      {"k\xC3\xA9y", "K\xC3\xA9Y", true},  // other bytes compare exactly
  };
  for (const auto& f : folds) {
    EXPECT_EQ(EqualFoldASCII(f.a, f.b), f.equal) << f.a << " / " << f.b;
    EXPECT_EQ(EqualFoldASCII(f.b, f.a), f.equal) << f.b << " / " << f.a;
  }
}

TEST(Text, NFKCFoldsCompatibilityForms) {
  EXPECT_EQ(NFKC("\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x8C"), "sel");  // fullwidth
  EXPECT_EQ(NFKC("\xEF\xBC\x9C" "script"), "<script");
  // C0 can never lead a valid sequence and AF cannot start one, so each byte is replaced on its
  // own and two U+FFFD come out.
  EXPECT_EQ(NFKC("a\xC0\xAF"), "a\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/' stays harmless
}

// Two rows need the search to resume after a partial match: in "a%0b%00" the try at offset 1 fails
// on "b" and the match is at 4, and in "sselect" it is at 1. An empty needle is found in any text.
TEST(Text, ContainsFoldASCII) {
  struct Case {
    std::string_view s, needle;
    bool want;
  } cases[] = {
      {"a%00b", "%00", true},  {"a%0b%00", "%00", true}, {"%0", "%00", false},     {"x%0A", "%0a", true},
      {"SeLeCt x", "select", true}, {"selec", "select", false}, {"sselect", "select", true},
      {"abc", "", true},       {"", "a", false},         {"\xC3\x89x", "\xC3\xA9x", false}, {"ab", "b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsFoldASCII(c.s, c.needle), c.want) << c.s << " / " << c.needle;
}

TEST(Text, ReplaceAll) {
  EXPECT_EQ(ReplaceAll("a{{X}}b{{X}}", "{{X}}", "1"), "a1b1");
  // Matching runs from the left: "aa" at offset 0 becomes "b" and the lone last "a" stays. From
  // the right it would be "ab".
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("abc", "", "y"), "abc");
  // Inserted text is not searched again; otherwise a replacement that holds the pattern would
  // never come to an end.
  EXPECT_EQ(ReplaceAll("{{X}}", "{{X}}", "{{X}}{{X}}"), "{{X}}{{X}}");
}

TEST(Text, Base64AndHex) {
  EXPECT_EQ(Base64StdDecode("aGVsbG8="), "hello");
  EXPECT_EQ(Base64StdDecode("aGVsbG8"), "hello");
  // The three characters stand for 62, 63 and 60, which is 18 bits: FB, FF and two spare zero
  // bits.
  EXPECT_EQ(Base64URLDecode("-_8"), std::string("\xfb\xff", 2));
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64StdDecode("a"));
  EXPECT_FALSE(Base64StdDecode("ab$d"));
  EXPECT_EQ(Base64StdEncode("hello"), "aGVsbG8=");
  // The padded form wants whole quanta and nothing but the alphabet: no
  // white space, no line breaks, no URL-safe letters.
  EXPECT_EQ(Base64StdDecodePadded("aGVsbG8="), "hello");
  // Empty input succeeds with an empty string, which is distinct from the empty optional of a
  // failure.
  EXPECT_EQ(Base64StdDecodePadded(""), "");
  EXPECT_FALSE(Base64StdDecodePadded("aGVsbG8"));
  EXPECT_FALSE(Base64StdDecodePadded("aGVsbG8=="));
  EXPECT_FALSE(Base64StdDecodePadded("aGVs!G8="));
  // The rows with white space are 9 or 10 bytes long, no multiple of 4. The last two are 4 and 8
  // bytes long, so only the alphabet and the place of "=" can reject them.
  for (const char* loose : {" aGVsbG8=", "aGVs\nbG8=", "aGVs\r\nbG8=", "aGVsbG8=\n", "aGVs bG8=", "-_8=", "aG=sbG8="}) {
    EXPECT_FALSE(Base64StdDecodePadded(loose)) << loose;
  }
  EXPECT_EQ(HexDecode("4A6b"), "Jk");
  EXPECT_FALSE(HexDecode("4"));
  EXPECT_FALSE(HexDecode("zz"));
  // The explicit length keeps the leading NUL, at which a plain literal would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode(HexEncode("Jk\x01")), "Jk\x01");
}

TEST(Url, UnescapeAndQuery) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%2F").value(), "a+b/");
  EXPECT_EQ(QueryUnescape("%zz").error().message(), "invalid URL escape \"%zz\"");
  // The message quotes at most three bytes from the "%" that fails, fewer when the text ends
  // first, and leaves out what comes before it.
  EXPECT_EQ(QueryUnescape("ab%4").error().message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(QueryUnescape("%").error().message(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryUnescape("%%41").error().message(), "invalid URL escape \"%%4\"");
  EXPECT_EQ(QueryUnescape("%4g").error().message(), "invalid URL escape \"%4g\"");
  EXPECT_EQ(QueryUnescape("+%2B%2b+%00x").value(), std::string(" ++ \0x", 6));
  // Decoding is a single pass: the "%25" it produces is not decoded again to "%".
  EXPECT_EQ(QueryUnescape("%25%32%35").value(), "%25");
  EXPECT_EQ(QueryUnescape("").value(), "");
  // Six pieces give four pairs: the empty one is skipped and "d=x;y" is dropped with an error, yet
  // "a=2" after it is still read. Repeated names stay separate pairs in their order.
  auto q = ParseQuery("a=1&b=%41&&c&d=x;y&a=2");
  // Fatal on purpose, because the lines below index up to pairs[3].
  ASSERT_EQ(q.pairs.size(), 4u);
  EXPECT_EQ(q.pairs[1].second, "A");
  EXPECT_EQ(q.pairs[2].first, "c");
  EXPECT_EQ(q.pairs[3], (std::pair<std::string, std::string>{"a", "2"}));
  EXPECT_EQ(q.error.message(), "invalid semicolon separator in query");
}

}  // namespace
}  // namespace quarn::base
