/*
 * Pins the tokenizer's kinds and source texts by comparing whole token lists, then drives the
 * declaration-list parser one item at a time. The parser checks reuse a single item, so each
 * expectation has to come before the next call overwrites it.
 */
#include "internal/engine/xss/css_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

using K = CSSTokenKind;

// Stops at End, so the expected lists never hold one. Texts are copied because the tokens are only
// views.
std::vector<std::pair<K, std::string>> tokens(std::string_view css) {
  CSSTokenizer t(css);
  std::vector<std::pair<K, std::string>> out;
  for (CSSToken tok = t.Next(); tok.kind != K::End; tok = t.Next()) out.emplace_back(tok.kind, std::string(tok.text));
  return out;
}

TEST(CSSTokenizer, TokenKindsAndTexts) {
  using V = std::vector<std::pair<K, std::string>>;
  // A quoted address turns "url(" into a function token, with the blank and the string as tokens
  // of their own.
  EXPECT_EQ(tokens("a:url(x.png) url( 'y' )"),
            (V{{K::Ident, "a"}, {K::Colon, ":"}, {K::URL, "url(x.png)"}, {K::Whitespace, " "},
               {K::Function, "url("}, {K::Whitespace, " "}, {K::String, "'y'"}, {K::Whitespace, " "}, {K::RightParen, ")"}}));
  // A "(" inside an unquoted URL makes a bad URL up to the next ")".
  EXPECT_EQ(tokens("url(javascript:alert(1))"), (V{{K::BadURL, "url(javascript:alert(1)"}, {K::RightParen, ")"}}));
  EXPECT_EQ(tokens("url(a b)"), (V{{K::BadURL, "url(a b)"}}));
  // Hex 72 is "r" and "L" is no hex digit, so the name reads "UrL" and still counts as url
  // whatever its case.
  EXPECT_EQ(tokens("U\\72L(x)"), (V{{K::URL, "U\\72L(x)"}}));
  EXPECT_EQ(tokens("expression(1)"), (V{{K::Function, "expression("}, {K::Number, "1"}, {K::RightParen, ")"}}));
  // The newline ends the string unclosed and is not part of it, so it returns as whitespace.
  EXPECT_EQ(tokens("@import \"a\n"), (V{{K::AtKeyword, "@import"}, {K::Whitespace, " "}, {K::BadString, "\"a"},
                                         {K::Whitespace, "\n"}}));
  EXPECT_EQ(tokens("#fff 10px 50% -2.5e3 +.5 -x --y <!-- --> @ \\"),
            (V{{K::Hash, "#fff"}, {K::Whitespace, " "}, {K::Dimension, "10px"}, {K::Whitespace, " "},
               {K::Percentage, "50%"}, {K::Whitespace, " "}, {K::Number, "-2.5e3"}, {K::Whitespace, " "},
               {K::Number, "+.5"}, {K::Whitespace, " "}, {K::Ident, "-x"}, {K::Whitespace, " "}, {K::Ident, "--y"},
               {K::Whitespace, " "}, {K::CDO, "<!--"}, {K::Whitespace, " "}, {K::CDC, "-->"}, {K::Whitespace, " "},
               {K::Delim, "@"}, {K::Whitespace, " "}, {K::Ident, "\\"}}));
  EXPECT_EQ(tokens("/* c */x/* open"), (V{{K::Comment, "/* c */"}, {K::Ident, "x"}, {K::Comment, "/* open"}}));
  EXPECT_EQ(tokens("'a\\'b'"), (V{{K::String, "'a\\'b'"}}));
  // Hex 65 is "e", and the one blank after the digits belongs to the escape, so it vanishes from
  // the result.
  EXPECT_EQ(CSSUnescape("b\\65 havior"), "behavior");
  // Both the zero escape and the backslash at the end of the input become U+FFFD.
  EXPECT_EQ(CSSUnescape("\\0 x\\"), "\xef\xbf\xbdx\xef\xbf\xbd");
}

TEST(CSSDeclarationListParser, Items) {
  CSSDeclarationListParser p(" color : red ; --v: {a;b} x; @import url(a) screen; /*c*/ @media x { b: c } z: 1");
  CSSItem it;
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::Declaration);
  EXPECT_EQ(it.text, "color");
  ASSERT_FALSE(it.tokens.empty());
  EXPECT_EQ(it.tokens[0].text, "red");
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::CustomPropertyDeclaration);  // the ";" inside {} does not end it
  EXPECT_EQ(it.text, "--v");
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::AtRule);
  EXPECT_EQ(it.text, "@import");
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::Comment);
  // The block goes with its rule, so "b: c" is never reported and "z" follows without a semicolon.
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::BeginAtRule);
  EXPECT_EQ(it.text, "@media");
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::Declaration);
  EXPECT_EQ(it.text, "z");
  EXPECT_FALSE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::End);

  // An error item runs through its semicolon, which lets the second one start at "5".
  CSSDeclarationListParser bad("x y; 5: 1");
  ASSERT_TRUE(bad.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::Error);  // no colon
  ASSERT_TRUE(bad.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::Error);  // cannot start a declaration
}

TEST(CSSDeclarationListParser, DeepNestingUsesNoStack) {
  // None of the 1,048,576 parentheses is closed, so everything after "a:" is one value.
  std::string deep(1 << 20, '(');
  deep += "x:url(javascript:1)";
  const std::string css = "a:" + deep;
  CSSDeclarationListParser p(css);
  CSSItem it;
  ASSERT_TRUE(p.Next(it));
  EXPECT_EQ(it.kind, CSSItemKind::Declaration);
  EXPECT_FALSE(p.Next(it));
}

}  // namespace
}  // namespace quarn::engine
