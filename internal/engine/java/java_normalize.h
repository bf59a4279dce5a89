// Java-injection input handling: the normalised copy of the input (percent,
// unicode, octal and hex escapes resolved, NULs removed, white space
// collapsed) and its token list. Text is handled as bytes; nothing is
// validated as UTF-8. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {

enum javaTokenType : int {
  javaTokIdent = 0,
  javaTokNumber = 1,
  javaTokString = 2,
  javaTokLParen = 3,
  javaTokRParen = 4,
  javaTokLBracket = 5,
  javaTokRBracket = 6,
  javaTokLBrace = 7,
  javaTokRBrace = 8,
  javaTokColon = 9,
  javaTokSemicolon = 10,
  javaTokComma = 11,
  javaTokDot = 12,
  javaTokEquals = 13,
  javaTokPlus = 14,
  javaTokMinus = 15,
  javaTokStar = 16,
  javaTokAt = 17,
  javaTokHash = 18,
  javaTokDollar = 19,  // never produced: "$" begins an identifier or an expression opener
  javaTokPercent = 20,
  javaTokBang = 21,
  javaTokLess = 22,
  javaTokGreater = 23,
  javaTokPipe = 24,
  javaTokAmp = 25,
  javaTokQuestion = 26,
  javaTokNewline = 27,
  javaTokExprOpen = 28,
  javaTokOther = 29,
  javaTokEnd = 30,
};

struct javaToken {
  javaTokenType Type;
  std::string Value;
};

// A list holds at most this many tokens before its end token.
inline constexpr size_t kJavaMaxTokens = 512;

std::string normalizeJavaInput(std::string_view s);
// Whether normalizeJavaInput gives `s` back unchanged, by a cheap test that
// may say no for some such texts: ASCII with nothing to decode ("%",
// backslash, NUL) and its white space already single blanks between other
// characters.
bool isJavaNormalForm(std::string_view s);
// Whether normalizeJavaInput can change `s` only by collapsing and trimming
// runs of the white space that the regular-expression class \s matches
// (blank, tab, line feed, form feed, carriage return): ASCII, with nothing
// to decode ("%", backslash, NUL) and no vertical tab.
bool onlyJavaBlanksToCollapse(std::string_view s);
std::string javaURLDecode(std::string_view s);
std::string javaResolveUnicodeEscapes(std::string_view s);
std::string javaResolveHexOctal(std::string_view s);

std::vector<javaToken> tokenizeJava(std::string_view s);
// pos points at the opening quote; on return it is just behind the literal.
std::string javaLexString(std::string_view s, size_t& pos);
std::string javaLexBacktickString(std::string_view s, size_t& pos);
std::vector<javaToken> javaMergeAdjacentIdents(const std::vector<javaToken>& tokens);

}  // namespace quarn::engine
