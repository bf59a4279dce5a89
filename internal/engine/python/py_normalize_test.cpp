/*
 * Pins down the decoding helpers of the Python engine, mostly through rows of input and expected
 * output. pyNormalize is checked for both halves of its result, the decoded text and the facts
 * about what it met on the way. Its output is then passed to pyResolveChrChain in one test, while
 * pyDecodeBase64Content is given raw text. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

using namespace std::string_literals;

TEST(PyNormalize, URLDecodingPasses) {
  // `passes` counts the rounds that changed the text: "%252565" becomes "%2565", "%65" and then
  // "e", which is 3, while malformed escapes report 0.
  struct Case {
    std::string in, want;
    int passes;
  };
  for (const Case& c : std::vector<Case>{
           {"%2565val", "eval", 2},
           {"%252565", "e", 3},
           {"%25252565", "%65", 3},  // a fourth layer stays encoded
           {"a+b", "a+b", 0},        // "+" is not a blank
           {"%zz", "%zz", 0},
           {"x%4", "x%4", 0},
           {"%u0041", "%u0041", 0},
           {"%4A%4a", "JJ", 1},
       }) {
    auto [out, f] = pyNormalize(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(f.URLDecodePasses, c.passes) << c.in;
  }
}

TEST(PyNormalize, EscapeFactsAndDecoding) {
  struct Case {
    std::string in, want;
    // These record that an escape was seen, not that it was decoded. "\400" is 256, too large for
    // one byte, so the text stays while `octal` is true; "\1012" takes three digits, 101 octal or
    // "A", and leaves the "2".
    bool hex, octal, unicode;
  };
  for (const Case& c : std::vector<Case>{
           {"a\\x", "a\\x", true, false, false},  // fact set even without a well-formed escape
           {"\\X41", "\\X41", false, false, false},
           {"\\x65val", "eval", true, false, false},
           {"\\x4", "\\x4", true, false, false},
           {"\\1012", "A2", false, true, false},
           {"\\12", "\n", false, true, false},
           {"\\8", "\\8", false, false, false},
           {"\\18", "\\18", false, false, false},
           {"\\400", "\\400", false, true, false},
           {"\\777", "\\777", false, true, false},
           {"x\\7", "x\\7", false, false, false},
           {"\\u0041", "A", false, false, true},
           {"\\U0001F600", "\xF0\x9F\x98\x80", false, false, true},
           {"\\U00110000", "\\U00110000", false, false, true},
           {"\\UFFFFFFFF", "\\UFFFFFFFF", false, false, true},
           {"\\ud800", "\xEF\xBF\xBD", false, false, true},
           // Each step decodes what the one before produced.
           {"%5Cx5c101", "A", true, true, false},
           {"\\x5cu0065val", "eval", true, false, true},
       }) {
    auto [out, f] = pyNormalize(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(f.HadHexEscape, c.hex) << c.in;
    EXPECT_EQ(f.HadOctalEscape, c.octal) << c.in;
    EXPECT_EQ(f.HadUnicodeEscape, c.unicode) << c.in;
  }
}

TEST(PyNormalize, NulBytesAndLength) {
  // The `s` suffix keeps the embedded NUL; a plain literal would be cut after "ev".
  auto [out, f] = pyNormalize("ev\0al"s);
  EXPECT_EQ(out, "eval");
  EXPECT_TRUE(f.HadNullBytes);
  // A NUL that decoding produces stays.
  auto [out2, f2] = pyNormalize("a%00b");
  EXPECT_EQ(out2, "a\0b"s);
  EXPECT_FALSE(f2.HadNullBytes);
  // The input must stay longer than kPyMaxInput, or the size check below cannot hold.
  std::string big(70000, 'a');
  EXPECT_EQ(pyNormalize(big).first.size(), kPyMaxInput);
}

TEST(PyNormalize, ChrChains) {
  auto [out, f] = pyNormalize("chr(101)+chr(118)+chr(97)+chr(108)");
  EXPECT_TRUE(f.HadChrChain);
  // A chain is only reported; its text is left for pyResolveChrChain to read.
  EXPECT_EQ(out, "chr(101)+chr(118)+chr(97)+chr(108)");
  EXPECT_EQ(pyResolveChrChain(out), "eval");
  EXPECT_FALSE(pyNormalize("chr(101)").second.HadChrChain);
  EXPECT_EQ(pyResolveChrChain("chr(101)"), "");
  // Two calls are enough without a "+" between them, and 200 is dropped from the result although
  // it counts as a call.
  EXPECT_EQ(pyResolveChrChain("chr(101) and chr(200)"), "e");
  // The oversized number is skipped without spoiling its neighbours, and "0066" is read as decimal
  // 66, "B".
  EXPECT_EQ(pyResolveChrChain("CHR( 65 ) chr(99999999999999999999999) chr(0066)"), "AB");
  EXPECT_EQ(pyResolveChrChain("chr(200) chr(300)"), "");
  // No more than 128 calls are read.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "chr(97)";
  EXPECT_EQ(pyResolveChrChain(many), std::string(128, 'a'));
}

TEST(PyNormalize, Base64Literal) {
  EXPECT_EQ(pyDecodeBase64Content("b64decode('ZXZhbCgxKQ==')"), "eval(1)");
  EXPECT_EQ(pyDecodeBase64Content("base64.b64decode(b'ZXZhbCgxKQ==')"), "eval(1)");
  EXPECT_EQ(pyDecodeBase64Content("codecs.decode( \"ZXZhbCgxKQ\")"), "eval(1)");  // unpadded
  EXPECT_EQ(pyDecodeBase64Content("A]TOB('ZXZhbCgxKQ==\")"), "eval(1)");            // quotes may differ
  EXPECT_EQ(pyDecodeBase64Content("atob('ZXZhbCgxKQ==')"), "");
  EXPECT_EQ(pyDecodeBase64Content("b64decode('ZXZhbCg')"), "");       // seven characters
  EXPECT_EQ(pyDecodeBase64Content("b64decode('AGV2YWwoMSk=')"), "");  // decodes to a NUL first
  EXPECT_EQ(pyDecodeBase64Content("b64decode('CWV2YWwo')"), "\teval(");  // tab is accepted
  EXPECT_EQ(pyDecodeBase64Content("b64decode('ZXZh=bCgxKQ==')"), "");   // not base64
  EXPECT_EQ(pyDecodeBase64Content("nothing here"), "");
}

}  // namespace
}  // namespace quarn::engine::python_detail
