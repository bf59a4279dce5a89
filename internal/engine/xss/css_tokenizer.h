// A CSS tokenizer and declaration-list parser after CSS Syntax Level 3.
//
// The tokenizer works on bytes: every byte at or above 0x80 and the NUL byte
// count as non-ASCII ident code points, and CR and FF as newlines, which is
// what the input preprocessing of the standard amounts to for tokenising.
// Token texts are views into the caller's input, which must outlive them.
//
// The parser reads a text as the content of a style attribute (a list of
// declarations) and yields one grammar item at a time. Neither recurses:
// nested blocks are tracked with an explicit stack, so hostile nesting costs
// memory linear in the input and no stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {

enum class CSSTokenKind {
  Ident,
  Function,  // text ends with "(" (for "url(" also any blanks before a quote)
  AtKeyword,
  Hash,
  String,  // text includes the quotes
  BadString,
  URL,  // the whole "url(...)"
  BadURL,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  CDO,
  CDC,
  Colon,
  Semicolon,
  Comma,
  LeftBracket,
  RightBracket,
  LeftParen,
  RightParen,
  LeftBrace,
  RightBrace,
  Comment,
  End,
};

struct CSSToken {
  CSSTokenKind kind = CSSTokenKind::End;
  std::string_view text;  // the token's source text
};

class CSSTokenizer {
 public:
  explicit CSSTokenizer(std::string_view input) : s_(input) {}
  // The next token; End (with empty text) at and after the end of the input.
  CSSToken Next();

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The value of an ident-like source text: escapes resolved, NUL as U+FFFD.
std::string CSSUnescape(std::string_view text);

enum class CSSItemKind {
  Declaration,
  CustomPropertyDeclaration,  // a declaration whose name begins with "--"
  AtRule,                     // ended by ";" or the end of the input
  BeginAtRule,                // has a {} block; the block is consumed with it
  Comment,
  Error,
  End,
};

struct CSSItem {
  CSSItemKind kind = CSSItemKind::End;
  // Declaration: the property name; at-rule: the at-keyword with its "@".
  // Escapes are resolved.
  std::string text;
  // Declaration: the value (from the first token after the colon and its
  // blanks); at-rule: the prelude. Comments are left out.
  std::vector<CSSToken> tokens;
};

class CSSDeclarationListParser {
 public:
  explicit CSSDeclarationListParser(std::string_view input) : tok_(input) {}
  // Fills `item` with the next grammar item; returns false (kind End) at the end.
  bool Next(CSSItem& item);

 private:
  // Appends component values to `out` until a ";" (consumed) or the end at
  // nesting level 0; with stopAtBrace a "{" at level 0 also stops (consumed,
  // reported through *sawBrace).
  void collect(std::vector<CSSToken>& out, bool stopAtBrace, bool* sawBrace);
  // Consumes the rest of a {} block whose "{" was just read.
  void skipBlock();

  CSSTokenizer tok_;
  std::vector<char> closers_;
};

}  // namespace quarn::engine
