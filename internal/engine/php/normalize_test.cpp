#include <gtest/gtest.h>

#include <string>

#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"

namespace quarn::engine::phpdetail {
namespace {

using namespace std::string_literals;

TEST(PHPNormalize, TablesBuild) { EXPECT_TRUE(InitPHPTables().ok()) << InitPHPTables().message(); }

TEST(PHPNormalize, URLDecodingPasses) {
  struct Case {
    std::string in, out;
    int passes;
  };
  const Case cases[] = {
      {"%2565val", "eval", 2},
      {"%252565", "e", 3},
      {"%25252565", "%65", 3},  // stops after three passes
      {"a+b", "a+b", 0},        // "+" is not a blank
      {"%zz", "%zz", 0},
      {"x%4", "x%4", 0},        // both digits must lie inside the text
      {"%u0041", "%u0041", 0},  // no %u form
      {"%3c%3F", "<?", 1},      // either case
  };
  for (const Case& c : cases) {
    auto [text, facts] = phpNormalize(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(facts.URLDecodePasses, c.passes) << c.in;
  }
}

TEST(PHPNormalize, EscapeDecoders) {
  EXPECT_EQ(phpDecodeHex("\\x41\\X41\\x4"), "A\\X41\\x4");
  EXPECT_EQ(phpDecodeHex("\\x6a\\x6A"), "jj");
  EXPECT_EQ(phpDecodeOctal("\\101"), "A");
  EXPECT_EQ(phpDecodeOctal("\\12"), "\n");
  EXPECT_EQ(phpDecodeOctal("\\7"), "\\7");
  EXPECT_EQ(phpDecodeOctal("\\1012"), "A2");  // three digits at most
  EXPECT_EQ(phpDecodeOctal("\\400"), "\\400");  // above 255, not retried with two digits
  EXPECT_EQ(phpDecodeOctal("\\777"), "\\777");
  EXPECT_EQ(phpDecodeOctal("\\8 \\18"), "\\8 \\18");
  EXPECT_EQ(phpDecodeOctal("\\0a"), "\\0a");
  EXPECT_EQ(phpDecodeOctal("\\"), "\\");
  EXPECT_EQ(phpDecodeUnicode("\\u{41}"), "A");
  EXPECT_EQ(phpDecodeUnicode("\\u{0000000041}"), "A");
  EXPECT_EQ(phpDecodeUnicode("\\u{110000}"), "\\u{110000}");
  EXPECT_EQ(phpDecodeUnicode("\\u{FFFFFFFFF}"), "\\u{FFFFFFFFF}");
  EXPECT_EQ(phpDecodeUnicode("\\u{80000000}"), "\\u{80000000}");  // beyond a signed 32-bit number
  EXPECT_EQ(phpDecodeUnicode("\\u{D800}"), "\xEF\xBF\xBD");
  EXPECT_EQ(phpDecodeUnicode("\\u{1F600}"), "\xF0\x9F\x98\x80");
}

TEST(PHPNormalize, Facts) {
  {
    auto [text, f] = phpNormalize("ev\0al"s);
    EXPECT_EQ(text, "eval");
    EXPECT_TRUE(f.HadNullBytes);
  }
  {
    auto [text, f] = phpNormalize("a%00b");  // decoded NULs stay
    EXPECT_EQ(text, "a\0b"s);
    EXPECT_FALSE(f.HadNullBytes);
  }
  {
    auto [text, f] = phpNormalize("abc\\x");  // fact set without a well-formed escape
    EXPECT_EQ(text, "abc\\x");
    EXPECT_TRUE(f.HadHexEscape);
  }
  {
    // URL decoding makes a hex escape, hex decoding makes an octal one.
    auto [text, f] = phpNormalize("%5cx5c101");
    EXPECT_EQ(text, "A");
    EXPECT_TRUE(f.HadHexEscape);
    EXPECT_TRUE(f.HadOctalEscape);
    EXPECT_EQ(f.URLDecodePasses, 1);
  }
  {
    auto [text, f] = phpNormalize("\\7 \\0a");  // the octal pattern needs two digits
    EXPECT_EQ(text, "\\7 \\0a");
    EXPECT_FALSE(f.HadOctalEscape);
  }
  {
    auto [text, f] = phpNormalize("s\\u{79}s\\u{110000}");
    EXPECT_EQ(text, "sys\\u{110000}");
    EXPECT_TRUE(f.HadUnicodeEscape);
  }
  {
    auto [text, f] = phpNormalize("CHR (115) . chr(121)");
    EXPECT_EQ(text, "CHR (115) . chr(121)");  // the chain is only noted
    EXPECT_TRUE(f.HadChrChain);
  }
  {
    auto [text, f] = phpNormalize("chr(115)");
    EXPECT_FALSE(f.HadChrChain);
  }
  {
    std::string big(70000, 'a');
    auto [text, f] = phpNormalize(big);
    EXPECT_EQ(text.size(), kPHPMaxInput);
  }
}

TEST(PHPNormalize, Base64Literal) {
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('ZXZhbCgkeCk7')"), "eval($x);");
  EXPECT_EQ(phpDecodeBase64Content("BASE64_DECODE ( \"ZXZhbCgkeCk7')"), "eval($x);");  // quotes may differ
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('c3lzdGVtKCdpZCcpOw==')"), "system('id');");
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('c3lzdGVtKCdpZCcpOw')"), "system('id');");  // unpadded
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('ZXZhbCg')"), "");  // seven characters
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('AGV2YWwo')"), "");  // decodes to a NUL first
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('ZXZhbCgk=x')"), "");  // does not decode
  EXPECT_EQ(phpDecodeBase64Content("base64_decode($x)"), "");
  // Tab, line feed and bytes of 0x80 and above are accepted.
  EXPECT_EQ(phpDecodeBase64Content("base64_decode('CWV2YWwKw6k=')"), "\teval\n\xC3\xA9");
}

TEST(PHPNormalize, ChrChainAndConcat) {
  EXPECT_EQ(phpResolveChrChain("chr(115).chr(121).chr(115)"), "sys");
  EXPECT_EQ(phpResolveChrChain("chr(300).chr(65)"), "A");
  EXPECT_EQ(phpResolveChrChain("chr(65)"), "");
  EXPECT_EQ(phpResolveChrChain("chr(65) x CHR( 66 )"), "AB");  // need not form one chain
  EXPECT_EQ(phpResolveChrChain("chr(99999999999999999999999).chr(00065)"), "A");
  EXPECT_EQ(phpAssembleConcatString("'sys' . 'tem'"), "system");
  EXPECT_EQ(phpAssembleConcatString("\"ex\".'ec'"), "exec");
  EXPECT_EQ(phpAssembleConcatString("'a\\'b"), "a\\");  // a backslash has no special meaning
}

}  // namespace
}  // namespace quarn::engine::phpdetail
