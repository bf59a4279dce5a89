/*
 * Pins down how request text is split into Python tokens and how split names are joined again. The
 * table tests compare token lists through show, which writes kind and value as text, so a mismatch
 * prints both lists in full. The string start check and the token limit are tested on their own.
 * The expected lists record where this tokenizer is looser than Python, not what Python itself
 * would accept.
 */
#include <gtest/gtest.h>

#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

using Toks = std::vector<pyToken>;

pyToken id(std::string v) { return {pyTokenIdent, std::move(v)}; }
pyToken str(std::string v) { return {pyTokenString, std::move(v)}; }
pyToken num(std::string v) { return {pyTokenNumber, std::move(v)}; }
pyToken op(std::string v) { return {pyTokenOperator, std::move(v)}; }
pyToken other(std::string v) { return {pyTokenOther, std::move(v)}; }
const pyToken kNL{pyTokenNewline, "\n"};
const pyToken kLP{pyTokenLParen, "("};
const pyToken kRP{pyTokenRParen, ")"};
const pyToken kDot{pyTokenDot, "."};

std::string show(const Toks& ts) {
  std::string s;
  // The kind is printed as its number, so two tokens with equal text but different kinds, such as
  // a string and an f-string, still compare as different.
  for (const pyToken& t : ts) s += std::to_string(t.Type) + ":" + t.Value + " ";
  return s;
}

TEST(PyTokenizer, Shapes) {
  struct Case {
    std::string in;
    Toks want;
  };
  // String values are compared raw: the backslash of an escaped quote or line feed stays in the
  // content, while prefix and quotes are gone. An unclosed quote ends before the line feed, which
  // then appears as kNL; an unclosed triple quote runs to the end of the text.
  for (const Case& c : std::vector<Case>{
           {"os.system('id')", {id("os"), kDot, id("system"), kLP, str("id"), kRP}},
           {"f'{x.__class__}'", {{pyTokenFString, "{x.__class__}"}}},
           {"rb'ab'", {str("ab")}},
           {"Br'ab' fR\"x\" bf'y'", {str("ab"), {pyTokenFString, "x"}, {pyTokenFString, "y"}}},
           {"ur'x'", {id("ur"), str("x")}},
           {"bb'x'", {id("bb"), str("x")}},
           {"'''abc", {str("abc")}},
           {"'''a\\'''b''' c", {str("a\\'''b"), id("c")}},
           {"\"\"\"\"\"\"x", {str(""), id("x")}},
           {"'ab\ncd", {str("ab"), kNL, id("cd")}},
           {"'a\\'b' 'c\\\nd'", {str("a\\'b"), str("c\\\nd")}},
           {"x # c\ny", {id("x"), kNL, id("y")}},
           {"x # no line feed", {id("x")}},
           {"a === b", {id("a"), op("=="), op("="), id("b")}},
           {"x **= 2", {id("x"), {pyTokenPower, "**"}, op("="), num("2")}},
           {"a //= b", {id("a"), op("//"), op("="), id("b")}},
           {"a %= b", {id("a"), {pyTokenPercent, "%"}, op("="), id("b")}},
           {"a &= b", {id("a"), other("&"), op("="), id("b")}},
           {"f -> x := y @ z", {id("f"), {pyTokenArrow, "->"}, id("x"), {pyTokenWalrus, ":="}, id("y"),
                                {pyTokenAt, "@"}, id("z")}},
           {"0x 1.2.3 1_000.5 3j", {num("0x"), num("1.2.3"), num("1_000.5"), num("3j")}},
           {"1e-5", {num("1e"), other("-"), num("5")}},
           {"0x1FL 0o17 0b102", {num("0x1F"), id("L"), num("0o17"), num("0b10"), num("2")}},
           {"\x0c\xE9", {other("\x0c"), other("\xC3\xA9")}},
       }) {
    EXPECT_EQ(show(tokenizePython(c.in)), show(c.want)) << c.in;
  }
}

TEST(PyTokenizer, StopsAt512Tokens) {
  // Each parenthesis is a token of its own, so 600 of them run past the limit, and the rest is
  // dropped without an error.
  EXPECT_EQ(tokenizePython(std::string(600, '(')).size(), 512u);
  EXPECT_TRUE(tokenizePython("").empty());
}

TEST(PyTokenizer, StringStart) {
  EXPECT_TRUE(isStringStart("'", 0, 1));
  // The prefix letter is the last byte in range, so there is no room for a quote.
  EXPECT_FALSE(isStringStart("r", 0, 1));
  EXPECT_TRUE(isStringStart("u'", 0, 2));
  EXPECT_FALSE(isStringStart("rb", 0, 2));  // no quote after the prefix
  // "u" is valid only alone before the quote; in the next case the same letter twice is refused
  // although its case differs.
  EXPECT_FALSE(isStringStart("uR'", 0, 3));
  EXPECT_FALSE(isStringStart("Rr'", 0, 3));
}

TEST(PyTokenizer, MergeSplitIdentifiers) {
  struct Case {
    Toks in, want;
  };
  // The joins cover a name in mixed case, one made of three parts, and one that starts at the
  // second token. The newline case must stay split, because only direct neighbours are joined.
  for (const Case& c : std::vector<Case>{
           {{id("Ev"), id("AL"), kLP}, {id("EvAL"), kLP}},
           {{id("exec"), id("file")}, {id("execfile")}},
           {{id("get"), id("status"), id("output")}, {id("getstatusoutput")}},
           {{id("a"), id("ev"), id("al")}, {id("a"), id("eval")}},
           {{id("foo"), id("bar")}, {id("foo"), id("bar")}},
           {{id("ev"), kNL, id("al")}, {id("ev"), kNL, id("al")}},
           {{id("eval")}, {id("eval")}},
       }) {
    EXPECT_EQ(show(mergeAdjacentPyIdents(c.in)), show(c.want));
  }
  // Blanks and comments produce no tokens, so split names join.
  EXPECT_EQ(show(mergeAdjacentPyIdents(tokenizePython("sys tem("))), show({id("system"), kLP}));
}

}  // namespace
}  // namespace quarn::engine::python_detail
