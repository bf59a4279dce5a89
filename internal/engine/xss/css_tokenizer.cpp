/*
 * Splits CSS text into tokens and groups the tokens of a declaration list into declarations,
 * at-rules, comments and errors. Cursor answers lookahead questions by index and moves nothing;
 * CSSTokenizer::Next uses it to choose a token and then advances pos_.
 * CSSDeclarationListParser::Next picks the item kind from a first token and lets collect gather
 * the rest up to a top-level semicolon. collect and skipBlock share closers_, the stack of awaited
 * closing brackets, and each resets it on entry. Token text stays as written in the source;
 * CSSUnescape decodes it where a name matters.
 */
#include "internal/engine/xss/css_tokenizer.h"

#include "internal/base/text.h"

namespace quarn::engine {
namespace {

// The classifiers take an int so that they accept the -1 that marks the end of input, which
// belongs to none of them.
bool isNewline(int c) { return c == '\n' || c == '\r' || c == '\f'; }
bool isWS(int c) { return c == ' ' || c == '\t' || isNewline(c); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isHex(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays whole inside a name.
// NUL counts too, since CSS reads it as U+FFFD.
bool isIdentStart(int c) { return isLetter(c) || c == '_' || c >= 0x80 || c == 0; }
bool isIdentChar(int c) { return isIdentStart(c) || isDigit(c) || c == '-'; }
bool isNonPrintable(int c) { return (c >= 0 && c <= 8) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }
int hexValue(int c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Byte-level cursor helpers over one input; -1 stands for the end.
struct Cursor {
  std::string_view s;
  // The cast keeps bytes from 0x80 up positive, so none is mistaken for the end.
  int at(size_t i) const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
  // A backslash as the last byte counts as valid, because the -1 behind it is no newline.
  bool validEscape(size_t i) const { return at(i) == '\\' && !isNewline(at(i + 1)); }
  bool startsIdent(size_t i) const {
    int c = at(i);
    if (c == '-') {
      int d = at(i + 1);
      return (d >= 0 && isIdentStart(d)) || d == '-' || validEscape(i + 1);
    }
    if (c >= 0 && isIdentStart(c)) return true;
    return c == '\\' && validEscape(i);
  }
  bool startsNumber(size_t i) const {
    int c = at(i);
    if (c == '+' || c == '-') return isDigit(at(i + 1)) || (at(i + 1) == '.' && isDigit(at(i + 2)));
    if (c == '.') return isDigit(at(i + 1));
    return isDigit(c);
  }
  // i is just behind the backslash of a valid escape.
  size_t escapeEnd(size_t i) const {
    if (i >= s.size()) return i;
    if (isHex(at(i))) {
      size_t n = 0;
      while (n < 6 && isHex(at(i))) ++i, ++n;
      // One whitespace after the hex digits belongs to the escape, and CR LF counts as one. In
      // "\41 B" the escape therefore ends right before the B.
      if (at(i) == '\r' && at(i + 1) == '\n') return i + 2;
      if (isWS(at(i))) ++i;
      return i;
    }
    return i + 1;
  }
  // Does not test whether a name may start at i; callers do that first.
  size_t identEnd(size_t i) const {
    for (;;) {
      int c = at(i);
      if (c >= 0 && isIdentChar(c)) {
        ++i;
      } else if (validEscape(i)) {
        i = escapeEnd(i + 1);
      } else {
        return i;
      }
    }
  }
  size_t numberEnd(size_t i) const {
    if (at(i) == '+' || at(i) == '-') ++i;
    while (isDigit(at(i))) ++i;
    if (at(i) == '.' && isDigit(at(i + 1))) {
      i += 2;
      while (isDigit(at(i))) ++i;
    }
    // An exponent needs a digit, otherwise the e begins a unit: "1e3" is one number, while "1em"
    // ends behind the 1.
    if (at(i) == 'e' || at(i) == 'E') {
      size_t j = i + 1;
      if (at(j) == '+' || at(j) == '-') ++j;
      if (isDigit(at(j))) {
        i = j;
        while (isDigit(at(i))) ++i;
      }
    }
    return i;
  }
  // Skips the rest of a malformed url( through the next ")"; an escaped "\)" does not end it.
  size_t badURLRemnantsEnd(size_t i) const {
    for (;;) {
      int c = at(i);
      if (c < 0) return i;
      if (c == ')') return i + 1;
      if (validEscape(i)) {
        i = escapeEnd(i + 1);
      } else {
        ++i;
      }
    }
  }
};

}  // namespace

// Decodes the escapes of a raw token text. For "\75 rl" the digits give 0x75, a "u", the space is
// dropped as part of the escape, and "rl" is copied, which makes "url".
std::string CSSUnescape(std::string_view text) {
  Cursor c{text};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int ch = c.at(i);
    if (ch == '\\') {
      size_t j = i + 1;
      if (j >= text.size()) {
        base::AppendRune(out, base::kReplacementChar);
        break;
      }
      if (isHex(c.at(j))) {
        char32_t v = 0;
        size_t n = 0;
        while (n < 6 && isHex(c.at(j))) v = v * 16 + static_cast<char32_t>(hexValue(c.at(j))), ++j, ++n;
        // These values are no encodable characters. Six hex digits are at most 0xFFFFFF, so v
        // cannot overflow.
        if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = base::kReplacementChar;
        base::AppendRune(out, v);
        // i still stands at the backslash. escapeEnd walks the same digits again and takes the
        // whitespace behind them, so decoding and tokenizing agree on where an escape ends.
        i = c.escapeEnd(i + 1);
        continue;
      }
      out.push_back(text[j]);
      i = j + 1;
      continue;
    }
    if (ch == 0) {
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.push_back(text[i]);
    }
    ++i;
  }
  return out;
}

CSSToken CSSTokenizer::Next() {
  Cursor c{s_};
  const size_t start = pos_;
  auto make = [&](CSSTokenKind k, size_t end) {
    pos_ = end;
    return CSSToken{k, s_.substr(start, end - start)};
  };
  int ch = c.at(pos_);
  // pos_ stays put, so further calls return End again. The declaration parser needs this, because
  // collect may already have consumed an End.
  if (ch < 0) return CSSToken{CSSTokenKind::End, {}};

  if (ch == '/' && c.at(pos_ + 1) == '*') {
    size_t close = s_.find("*/", pos_ + 2);
    return make(CSSTokenKind::Comment, close == std::string_view::npos ? s_.size() : close + 2);
  }
  if (isWS(ch)) {
    size_t i = pos_;
    while (isWS(c.at(i))) ++i;
    return make(CSSTokenKind::Whitespace, i);
  }
  if (ch == '"' || ch == '\'') {
    size_t i = pos_ + 1;
    for (;;) {
      int d = c.at(i);
      if (d < 0) return make(CSSTokenKind::String, i);
      if (d == ch) return make(CSSTokenKind::String, i + 1);
      // The newline is not consumed and becomes part of the next whitespace token.
      if (isNewline(d)) return make(CSSTokenKind::BadString, i);
      if (d == '\\') {
        int e = c.at(i + 1);
        if (e < 0) {
          i += 1;
        } else if (isNewline(e)) {
          i += (e == '\r' && c.at(i + 2) == '\n') ? 3 : 2;
        } else {
          i = c.escapeEnd(i + 1);
        }
        continue;
      }
      ++i;
    }
  }

  auto numeric = [&]() {
    size_t i = c.numberEnd(pos_);
    if (c.startsIdent(i)) return make(CSSTokenKind::Dimension, c.identEnd(i));
    if (c.at(i) == '%') return make(CSSTokenKind::Percentage, i + 1);
    return make(CSSTokenKind::Number, i);
  };
  auto identLike = [&]() {
    size_t j = c.identEnd(pos_);
    if (c.at(j) != '(') return make(CSSTokenKind::Ident, j);
    std::string_view name = s_.substr(pos_, j - pos_);
    // A three-byte name has no room for an escaped spelling. The longest one is three times a
    // backslash, six digits and CR LF, 27 bytes, so longer names from 32 bytes on need no
    // decoding.
    bool isURL = name.size() == 3 ? base::EqualFold(name, "url")
                                  : (name.size() < 32 && base::EqualFold(CSSUnescape(name), "url"));
    if (!isURL) return make(CSSTokenKind::Function, j + 1);
    // Looks past whitespace for a quote, which makes this an ordinary function with a string
    // argument. Up to one whitespace is left for its own token: with two spaces before the quote,
    // the function token is "url(" plus the first space.
    size_t k = j + 1;
    while (isWS(c.at(k)) && isWS(c.at(k + 1))) ++k;
    int q = c.at(k);
    if (q == '"' || q == '\'' || (isWS(q) && (c.at(k + 1) == '"' || c.at(k + 1) == '\''))) {
      return make(CSSTokenKind::Function, k);
    }
    // An unquoted URL.
    size_t i = j + 1;
    while (isWS(c.at(i))) ++i;
    for (;;) {
      int d = c.at(i);
      if (d < 0) return make(CSSTokenKind::URL, i);
      if (d == ')') return make(CSSTokenKind::URL, i + 1);
      if (isWS(d)) {
        while (isWS(c.at(i))) ++i;
        // Whitespace may only trail the address: "url(a )" is a URL, "url(a b)" is a bad one.
        if (c.at(i) == ')') return make(CSSTokenKind::URL, i + 1);
        if (c.at(i) < 0) return make(CSSTokenKind::URL, i);
        return make(CSSTokenKind::BadURL, c.badURLRemnantsEnd(i));
      }
      if (d == '"' || d == '\'' || d == '(' || isNonPrintable(d)) {
        return make(CSSTokenKind::BadURL, c.badURLRemnantsEnd(i));
      }
      if (d == '\\') {
        if (c.validEscape(i)) {
          i = c.escapeEnd(i + 1);
          continue;
        }
        return make(CSSTokenKind::BadURL, c.badURLRemnantsEnd(i));
      }
      ++i;
    }
  };

  switch (ch) {
    case '#':
      // Tests isIdentChar and not isIdentStart, because a hash may begin with a digit, as in
      // "#10b981".
      if ((c.at(pos_ + 1) >= 0 && isIdentChar(c.at(pos_ + 1))) || c.validEscape(pos_ + 1)) {
        return make(CSSTokenKind::Hash, c.identEnd(pos_ + 1));
      }
      return make(CSSTokenKind::Delim, pos_ + 1);
    case '(': return make(CSSTokenKind::LeftParen, pos_ + 1);
    case ')': return make(CSSTokenKind::RightParen, pos_ + 1);
    case '[': return make(CSSTokenKind::LeftBracket, pos_ + 1);
    case ']': return make(CSSTokenKind::RightBracket, pos_ + 1);
    case '{': return make(CSSTokenKind::LeftBrace, pos_ + 1);
    case '}': return make(CSSTokenKind::RightBrace, pos_ + 1);
    case ',': return make(CSSTokenKind::Comma, pos_ + 1);
    case ':': return make(CSSTokenKind::Colon, pos_ + 1);
    case ';': return make(CSSTokenKind::Semicolon, pos_ + 1);
    case '+':
      if (c.startsNumber(pos_)) return numeric();
      return make(CSSTokenKind::Delim, pos_ + 1);
    case '-':
      if (c.startsNumber(pos_)) return numeric();
      // Must precede the name test, since two dashes already start a name and "-->" would become
      // the name "--" and a ">".
      if (c.at(pos_ + 1) == '-' && c.at(pos_ + 2) == '>') return make(CSSTokenKind::CDC, pos_ + 3);
      if (c.startsIdent(pos_)) return identLike();
      return make(CSSTokenKind::Delim, pos_ + 1);
    case '.':
      if (c.startsNumber(pos_)) return numeric();
      return make(CSSTokenKind::Delim, pos_ + 1);
    case '<':
      if (s_.substr(pos_ + 1, 3) == "!--") return make(CSSTokenKind::CDO, pos_ + 4);
      return make(CSSTokenKind::Delim, pos_ + 1);
    case '@':
      if (c.startsIdent(pos_ + 1)) return make(CSSTokenKind::AtKeyword, c.identEnd(pos_ + 1));
      return make(CSSTokenKind::Delim, pos_ + 1);
    case '\\':
      if (c.validEscape(pos_)) return identLike();
      return make(CSSTokenKind::Delim, pos_ + 1);
    default:
      break;
  }
  if (isDigit(ch)) return numeric();
  if (isIdentStart(ch)) return identLike();
  return make(CSSTokenKind::Delim, pos_ + 1);
}

// Appends tokens to out until a semicolon outside all brackets, which is consumed but not stored,
// or the end. In "f(a;b);" the first semicolon is kept because closers_ still holds the ")" of the
// function. With stopAtBrace a top-level "{" also ends the run, consumed and reported through
// sawBrace.
void CSSDeclarationListParser::collect(std::vector<CSSToken>& out, bool stopAtBrace, bool* sawBrace) {
  closers_.clear();
  for (;;) {
    CSSToken t = tok_.Next();
    switch (t.kind) {
      case CSSTokenKind::End: return;
      case CSSTokenKind::Comment: continue;
      case CSSTokenKind::Semicolon:
        if (closers_.empty()) return;
        break;
      case CSSTokenKind::LeftBrace:
        if (closers_.empty() && stopAtBrace) {
          if (sawBrace) *sawBrace = true;
          return;
        }
        closers_.push_back('}');
        break;
      case CSSTokenKind::LeftParen:
      case CSSTokenKind::Function: closers_.push_back(')'); break;
      case CSSTokenKind::LeftBracket: closers_.push_back(']'); break;
      case CSSTokenKind::RightParen:
      case CSSTokenKind::RightBracket:
      case CSSTokenKind::RightBrace:
        // A closer that does not match the innermost block is an ordinary
        // component value.
        if (!closers_.empty() && closers_.back() == t.text[0]) closers_.pop_back();
        break;
      default: break;
    }
    out.push_back(t);
  }
}

// The opening brace was already consumed by collect, so the stack starts with its closer. Braces
// inside strings or comments do not count, as they arrive within a single token.
void CSSDeclarationListParser::skipBlock() {
  closers_.assign(1, '}');
  while (!closers_.empty()) {
    CSSToken t = tok_.Next();
    switch (t.kind) {
      case CSSTokenKind::End: return;
      case CSSTokenKind::LeftBrace: closers_.push_back('}'); break;
      case CSSTokenKind::LeftParen:
      case CSSTokenKind::Function: closers_.push_back(')'); break;
      case CSSTokenKind::LeftBracket: closers_.push_back(']'); break;
      case CSSTokenKind::RightParen:
      case CSSTokenKind::RightBracket:
      case CSSTokenKind::RightBrace:
        if (closers_.back() == t.text[0]) closers_.pop_back();
        break;
      default: break;
    }
  }
}

bool CSSDeclarationListParser::Next(CSSItem& item) {
  item.text.clear();
  item.tokens.clear();
  for (;;) {
    CSSToken t = tok_.Next();
    switch (t.kind) {
      case CSSTokenKind::Whitespace:
      case CSSTokenKind::Semicolon: continue;
      case CSSTokenKind::End: item.kind = CSSItemKind::End; return false;
      case CSSTokenKind::Comment:
        item.kind = CSSItemKind::Comment;
        item.text = std::string(t.text);
        return true;
      case CSSTokenKind::AtKeyword: {
        item.text = "@" + CSSUnescape(t.text.substr(1));
        bool block = false;
        // Only the part before the block is kept in the tokens; the block's content is discarded.
        collect(item.tokens, true, &block);
        if (block) skipBlock();
        item.kind = block ? CSSItemKind::BeginAtRule : CSSItemKind::AtRule;
        return true;
      }
      case CSSTokenKind::Ident: {
        item.text = CSSUnescape(t.text);
        // Reads the whole declaration before looking for the colon, so a faulty one is already
        // skipped when the error is returned. For "color : red" the tokens are space, colon,
        // space, red; i ends at 3 and only "red" remains.
        collect(item.tokens, false, nullptr);
        size_t i = 0;
        while (i < item.tokens.size() && item.tokens[i].kind == CSSTokenKind::Whitespace) ++i;
        if (i == item.tokens.size() || item.tokens[i].kind != CSSTokenKind::Colon) {
          item.kind = CSSItemKind::Error;
          item.tokens.clear();
          return true;
        }
        ++i;
        while (i < item.tokens.size() && item.tokens[i].kind == CSSTokenKind::Whitespace) ++i;
        item.tokens.erase(item.tokens.begin(), item.tokens.begin() + static_cast<std::ptrdiff_t>(i));
        // Compares the decoded name, so dashes written as escapes count too.
        item.kind = base::HasPrefix(item.text, "--") ? CSSItemKind::CustomPropertyDeclaration
                                                     : CSSItemKind::Declaration;
        return true;
      }
      default: {
        // Anything else cannot start a declaration: skip to the next ";".
        std::vector<CSSToken> junk;
        // The skipped tokens go to a separate list, so this error item has neither text nor
        // tokens.
        collect(junk, false, nullptr);
        item.kind = CSSItemKind::Error;
        return true;
      }
    }
  }
}

}  // namespace quarn::engine
