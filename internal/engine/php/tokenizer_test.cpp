/*
 * Pins the exact token lists that tokenizePHP gives for short inputs, and then what
 * mergeAdjacentIdents makes of them. Most checks go through one helper that compares type and
 * value of the whole list and prints both sides on failure. Many inputs are broken on purpose,
 * such as open strings, comments and heredocs, because the tokenizer must give a result for any
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/engine/php/php_internal.h"

namespace quarn::engine::phpdetail {
namespace {

using Toks = std::vector<phpToken>;

// Prints each token as its type number and value, for failure messages only.
std::string show(const Toks& toks) {
  std::string s;
  for (const phpToken& t : toks) s += std::to_string(t.Type) + ":" + t.Value + " ";
  return s;
}

void expectTokens(std::string_view in, const Toks& want) {
  Toks got = tokenizePHP(in);
  EXPECT_EQ(got, want) << "input: " << in << "\n got: " << show(got) << "\nwant: " << show(want);
}

TEST(PHPTokenizer, TagsAndVariables) {
  expectTokens("<?PHP echo 1;", {{phpTokenOpenTag, "<?php"}, {phpTokenIdent, "echo"}, {phpTokenNumber, "1"},
                                  {phpTokenSemicolon, ";"}});
  expectTokens("<?= $a ?>", {{phpTokenShortTag, "<?="}, {phpTokenVariable, "$a"}, {phpTokenCloseTag, "?>"}});
  // The name goes on after "php", so the long tag does not match.
  expectTokens("<?phpinfo", {{phpTokenShortTag, "<?"}, {phpTokenIdent, "phpinfo"}});
  expectTokens("<?php", {{phpTokenOpenTag, "<?php"}});
  expectTokens("<?ph", {{phpTokenShortTag, "<?"}, {phpTokenIdent, "ph"}});
  expectTokens("$_GET['x']", {{phpTokenVariable, "$_GET"}, {phpTokenLBracket, "["}, {phpTokenString, "x"},
                              {phpTokenRBracket, "]"}});
  // Bare "$$" and the digit name "$1" are accepted, though neither is a full PHP variable.
  expectTokens("$$a $$ $1", {{phpTokenVarVar, "$$a"}, {phpTokenVarVar, "$$"}, {phpTokenVariable, "$1"}});
  expectTokens("${x}", {{phpTokenOther, "$"}, {phpTokenLBrace, "{"}, {phpTokenIdent, "x"}, {phpTokenRBrace, "}"}});
}

TEST(PHPTokenizer, StringsNumbersAndNames) {
  // The escaped quote does not end the string, and its backslash stays in the value.
  expectTokens("'it\\'s'", {{phpTokenString, "it\\'s"}});
  expectTokens("'abc", {{phpTokenString, "abc"}});
  // The last byte is a backslash with nothing to escape; it is kept and the reader stops at the
  // end.
  expectTokens("\"a\\", {{phpTokenString, "a\\"}});
  expectTokens("`ls -la`", {{phpTokenBacktick, "ls -la"}});
  expectTokens("`a\\`b`", {{phpTokenBacktick, "a\\`b"}});
  expectTokens("0x 0x1F 1.2.3 10. 1e5",
               {{phpTokenNumber, "0x"}, {phpTokenNumber, "0x1F"}, {phpTokenNumber, "1.2.3"}, {phpTokenNumber, "10."},
                {phpTokenNumber, "1"}, {phpTokenIdent, "e5"}});
  // Before a name the backslash vanishes; before a digit it remains as a token.
  expectTokens("\\A\\B \\1", {{phpTokenIdent, "A"}, {phpTokenIdent, "B"}, {phpTokenOther, "\\"}, {phpTokenNumber, "1"}});
  expectTokens("\xC3\xA9", {{phpTokenOther, "\xC3"}, {phpTokenOther, "\xA9"}});
}

TEST(PHPTokenizer, OperatorsAndComments) {
  // There are no three-byte operators: "===" splits into "==" and "=", and "!==" into "!=" and
  // "=".
  expectTokens("a->b::c=>d === !== ?? ** <> &&",
               {{phpTokenIdent, "a"}, {phpTokenArrow, "->"}, {phpTokenIdent, "b"}, {phpTokenDoubleColon, "::"},
                {phpTokenIdent, "c"}, {phpTokenDoubleArrow, "=>"}, {phpTokenIdent, "d"}, {phpTokenOperator, "=="},
                {phpTokenOperator, "="}, {phpTokenOperator, "!="}, {phpTokenOperator, "="}, {phpTokenOperator, "??"},
                {phpTokenOperator, "**"}, {phpTokenOperator, "<>"}, {phpTokenOperator, "&&"}});
  expectTokens("(){}[];,.=", {{phpTokenLParen, "("},   {phpTokenRParen, ")"},    {phpTokenLBrace, "{"},
                              {phpTokenRBrace, "}"},   {phpTokenLBracket, "["},  {phpTokenRBracket, "]"},
                              {phpTokenSemicolon, ";"}, {phpTokenComma, ","},    {phpTokenDot, "."},
                              {phpTokenOperator, "="}});
  expectTokens("/* x", {});
  expectTokens("a/**/b", {{phpTokenIdent, "a"}, {phpTokenIdent, "b"}});
  expectTokens("a // c\nb # d\nc", {{phpTokenIdent, "a"}, {phpTokenIdent, "b"}, {phpTokenIdent, "c"}});
  expectTokens("/*/ x */y", {{phpTokenIdent, "y"}});  // the closing pair is looked for after the opening one
}

TEST(PHPTokenizer, Heredoc) {
  // The body keeps its final line break, while the ";" after the closing label gives no token.
  expectTokens("<<<EOT\nsystem('id');\nEOT;\nx", {{phpTokenString, "system('id');\n"}, {phpTokenIdent, "x"}});
  expectTokens("<<< 'EOT'\nbody\r\nEOT  \n", {{phpTokenString, "body\r\n"}});      // nowdoc, trailing blanks
  // The indented label and the one followed by ")" both fail to close the body, so it runs to the
  // end.
  expectTokens("<<<\"EOT\"\na\n  EOT\nEOT);\n", {{phpTokenString, "a\n  EOT\nEOT);\n"}});  // never closed
  expectTokens("<<<EOT", {{phpTokenString, ""}});
  // No label follows, so the heredoc yields nothing and "(" is read as usual.
  expectTokens("<<< (", {{phpTokenLParen, "("}});
  // Only blanks are skipped before the label: after a tab no label is read.
  expectTokens("<<<\t'x'", {{phpTokenString, "x"}});
  // Here x is the label, not a string; with no line after it, the body is empty.
  expectTokens("<<< 'x'", {{phpTokenString, ""}});
}

TEST(PHPTokenizer, TokenCap) {
  // 600 brackets would give 600 tokens, so the cap of 512 has to stop the loop.
  Toks toks = tokenizePHP(std::string(600, '('));
  EXPECT_EQ(toks.size(), kPHPMaxTokens);
}

TEST(PHPTokenizer, MergeAdjacentIdents) {
  auto merged = [](std::string_view in) { return mergeAdjacentIdents(tokenizePHP(in)); };
  EXPECT_EQ(merged("ev al("), (Toks{{phpTokenIdent, "eval"}, {phpTokenLParen, "("}}));
  // The lookup ignores case, but the joined value keeps it.
  EXPECT_EQ(merged("Ev AL"), (Toks{{phpTokenIdent, "EvAL"}}));
  EXPECT_EQ(merged("inc lude"), (Toks{{phpTokenIdent, "include"}}));
  EXPECT_EQ(merged("foo bar"), (Toks{{phpTokenIdent, "foo"}, {phpTokenIdent, "bar"}}));
  EXPECT_EQ(merged("sys/**/tem("), (Toks{{phpTokenIdent, "system"}, {phpTokenLParen, "("}}));
  // A failed try at "a" must not use up the identifiers behind it.
  EXPECT_EQ(merged("a sys tem"), (Toks{{phpTokenIdent, "a"}, {phpTokenIdent, "system"}}));
  // The longest join wins: "file" + "_get_contents".
  EXPECT_EQ(merged("file _get_contents"), (Toks{{phpTokenIdent, "file_get_contents"}}));
  EXPECT_EQ(merged("file _get _contents("), (Toks{{phpTokenIdent, "file_get_contents"}, {phpTokenLParen, "("}}));
  // A known first part alone is no reason to join: no listed name starts with "filex".
  EXPECT_EQ(merged("FILE x"), (Toks{{phpTokenIdent, "FILE"}, {phpTokenIdent, "x"}}));
  EXPECT_EQ(merged("x"), (Toks{{phpTokenIdent, "x"}}));
  // A long run of identifiers stays linear and unchanged.
  std::string many;
  for (int i = 0; i < 600; ++i) many += "abcdefgh ";
  // The cap leaves 512 of the 600 words, and the merge must not shorten that list.
  EXPECT_EQ(merged(many).size(), kPHPMaxTokens);
}

}  // namespace
}  // namespace quarn::engine::phpdetail
