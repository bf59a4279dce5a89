// A flat Python tokenizer: enough of the lexical grammar to see calls, dotted
// names, strings and operators in a request, with no attempt at parsing. It
// never fails and stops after kPyMaxTokens tokens.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

// These helpers compare ASCII ranges directly, independent of the locale, so bytes from 0x80 up
// belong to none of the classes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
bool isQuote(char c) { return c == '\'' || c == '"'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isPrefixLetter(char c) { return std::string_view("rRbBuUfF").find(c) != std::string_view::npos; }
// Letters that may pair in a two-letter prefix ("u" pairs with nothing).
bool isPairLetter(char c) { return std::string_view("rRbBfF").find(c) != std::string_view::npos; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns the index just past the number that starts at pos; s[pos] must already be a digit. The
// match is looser than Python's grammar.
size_t numberEnd(std::string_view s, size_t pos) {
  size_t n = s.size();
  if (s[pos] == '0' && pos + 1 < n) {
    char x = s[pos + 1];
    // Stays null unless a base letter follows the zero. With one, only digits of that base are
    // taken, possibly none: "0x" is a number by itself, and "0b102" ends before the 2.
    bool (*digit)(char) = nullptr;
    if (x == 'x' || x == 'X') digit = isHexDigit;
    if (x == 'o' || x == 'O') digit = [](char c) { return c >= '0' && c <= '7'; };
    if (x == 'b' || x == 'B') digit = [](char c) { return c == '0' || c == '1'; };
    if (digit != nullptr) {
      size_t j = pos + 2;
      while (j < n && digit(s[j])) ++j;
      return j;
    }
  }
  // Points and exponent letters are accepted anywhere, so "1.2.3" is one number. A sign is not, so
  // "1e-5" comes out as "1e", "-" and "5".
  size_t j = pos + 1;
  while (j < n && (isDigit(s[j]) || s[j] == '.' || s[j] == 'e' || s[j] == 'E' || s[j] == '_')) ++j;
  if (j < n && (s[j] == 'j' || s[j] == 'J')) ++j;
  return j;
}

// The kind of a two-byte operator, or -1.
int pairKind(char a, char b) {
  if (a == '-' && b == '>') return pyTokenArrow;
  if (a == ':' && b == '=') return pyTokenWalrus;
  if (a == '*' && b == '*') return pyTokenPower;
  // A pair missing here falls apart into single tokens: "%=" gives "%" and "=". Three-byte
  // operators split too, "//=" into "//" and "=".
  static constexpr std::string_view kPairs[] = {"!=", "*=", "+=", "-=", "//", "/=", "<<", "<=", "==", ">=", ">>"};
  for (std::string_view p : kPairs) {
    if (p[0] == a && p[1] == b) return pyTokenOperator;
  }
  return -1;
}

// The kind of a one-byte token of its own, or -1.
int singleKind(char c) {
  switch (c) {
    case '(': return pyTokenLParen;
    case ')': return pyTokenRParen;
    case '[': return pyTokenLBracket;
    case ']': return pyTokenRBracket;
    case '{': return pyTokenLBrace;
    case '}': return pyTokenRBrace;
    case ':': return pyTokenColon;
    case ';': return pyTokenSemicolon;
    case ',': return pyTokenComma;
    case '.': return pyTokenDot;
    case '=': return pyTokenOperator;
    case '+': return pyTokenPlus;
    case '*': return pyTokenStar;
    case '%': return pyTokenPercent;
    case '@': return pyTokenAt;
    // Characters such as "-", "&" or "<" standing alone end up here, and tokenizePython gives them
    // the pyTokenOther kind.
    default: return -1;
  }
}

}  // namespace

// Tells whether a string literal, with or without a prefix, begins at pos. The caller must ensure
// pos < end and end <= text.size(), as the first byte is read unchecked.
bool isStringStart(std::string_view text, size_t pos, size_t end) {
  char c0 = text[pos];
  if (isQuote(c0)) return true;
  if (!isPrefixLetter(c0) || pos + 1 >= end) return false;
  char c1 = text[pos + 1];
  if (isQuote(c1)) return true;
  // Two prefix letters must differ when case is ignored: "Rb" passes, "bb" does not, and "ur"
  // fails because u is no pair letter. The first letter of a rejected prefix then starts an
  // identifier.
  if (!isPairLetter(c0) || !isPairLetter(c1) || lowerASCII(c0) == lowerASCII(c1)) return false;
  return pos + 2 < end && isQuote(text[pos + 2]);
}

// Reads one literal, puts its content without prefix and quotes into value, and moves pos past it.
// Escapes stay undecoded. An "f" anywhere in the prefix makes the result an f-string.
pyTokenType tokenizePyString(std::string_view text, size_t& pos, size_t end, std::string& value) {
  bool fstring = false;
  while (pos < end && isPrefixLetter(text[pos])) {
    if (text[pos] == 'f' || text[pos] == 'F') fstring = true;
    ++pos;
  }
  pyTokenType kind = fstring ? pyTokenFString : pyTokenString;
  if (pos >= end) {  // not reached after isStringStart; kept for direct callers
    value.clear();
    return kind;
  }
  const char q = text[pos];
  if (pos + 2 < end && text[pos + 1] == q && text[pos + 2] == q) {
    const size_t start = pos + 3;
    const char triple[3] = {q, q, q};
    std::string_view closing(triple, 3);
    size_t search = start;
    while (true) {
      // Cutting the text at end keeps the search inside the range, while starting the cut at 0
      // keeps idx valid as an index into text.
      size_t idx = text.substr(0, end).find(closing, search);
      if (idx == std::string_view::npos) {
        // An unclosed triple-quoted string takes everything up to end as its content.
        value.assign(text.substr(start, end - start));
        pos = end;
        return kind;
      }
      // An escaped triple is content; one right at the search start is taken as is.
      if (idx > search && text[idx - 1] == '\\') {
        // In '''a\'''b''' the quotes found at 5 follow a backslash, so the search resumes at 8 and
        // finds the closing ones at 9.
        search = idx + 3;
        continue;
      }
      value.assign(text.substr(start, idx - start));
      pos = idx + 3;
      return kind;
    }
  }
  size_t i = pos + 1;
  while (i < end) {
    char c = text[i];
    if (c == q || c == '\n') break;
    // Skipping two bytes keeps an escaped quote or line feed from ending the string. A backslash
    // in the last position is taken alone, so i cannot pass end and the length below stays valid.
    if (c == '\\' && i + 1 < end) {
      i += 2;
      continue;
    }
    ++i;
  }
  value.assign(text.substr(pos + 1, i - (pos + 1)));
  // A closing quote is consumed; a line feed is left for the newline token.
  pos = (i < end && text[i] == q) ? i + 1 : i;
  return kind;
}

std::vector<pyToken> tokenizePython(std::string_view text) {
  std::vector<pyToken> out;
  out.reserve(64);
  const size_t n = text.size();
  size_t pos = 0;
  // Each branch moves pos forward by at least one byte, which guarantees an end. Their order
  // matters: strings are tried before identifiers so that the r of r'x' is not taken as a name,
  // and pairs before single characters so that "**" is not two stars.
  while (pos < n && out.size() < kPyMaxTokens) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      out.push_back({pyTokenNewline, "\n"});
      ++pos;
    } else if (c == '#') {
      size_t nl = text.find('\n', pos);
      // The line feed ending the comment is left in place and still yields its newline token,
      // which keeps names on both sides from being joined.
      pos = nl == std::string_view::npos ? n : nl;
    } else if (isStringStart(text, pos, n)) {
      pyToken t;
      t.Type = tokenizePyString(text, pos, n, t.Value);
      out.push_back(std::move(t));
    } else if (isDigit(c)) {
      size_t e = numberEnd(text, pos);
      out.push_back({pyTokenNumber, std::string(text.substr(pos, e - pos))});
      pos = e;
    } else if (isLetter(c) || c == '_') {
      size_t e = pos + 1;
      while (e < n && isIdentChar(text[e])) ++e;
      out.push_back({pyTokenIdent, std::string(text.substr(pos, e - pos))});
      pos = e;
    } else if (int k = pos + 1 < n ? pairKind(c, text[pos + 1]) : -1; k >= 0) {
      out.push_back({static_cast<pyTokenType>(k), std::string(text.substr(pos, 2))});
      pos += 2;
    } else if (int s = singleKind(c); s >= 0) {
      out.push_back({static_cast<pyTokenType>(s), std::string(1, c)});
      ++pos;
    } else {
      // The byte read as the code point of the same value (Latin-1), in UTF-8.
      std::string v;
      // Without the cast, a byte from 0x80 up would be negative where char is signed. Byte E9
      // becomes the two bytes C3 A9.
      base::AppendRune(v, static_cast<unsigned char>(c));
      out.push_back({pyTokenOther, std::move(v)});
      ++pos;
    }
  }
  return out;
}

// Rejoins dangerous names that were split into neighbouring identifier tokens. From each position
// it takes the longest run whose joined text is in dangerousNames; any token between two
// identifiers, a newline included, stops the run.
std::vector<pyToken> mergeAdjacentPyIdents(std::vector<pyToken> tokens) {
  if (tokens.size() < 2) return tokens;
  // No dangerous name is longer than this; a longer join can never match.
  static const size_t kLongest = [] {
    size_t m = 0;
    for (const std::string& s : tables().dangerousNames) m = std::max(m, s.size());
    return m;
  }();
  const pyNameSet& names = tables().dangerousNames;
  std::vector<pyToken> out;
  out.reserve(tokens.size());
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i].Type != pyTokenIdent) {
      out.push_back(std::move(tokens[i]));
      ++i;
      continue;
    }
    std::string joined = base::ToLowerASCII(tokens[i].Value);
    // best holds the last token of the longest match so far; while it equals i, nothing is joined.
    // The loop goes on after a match, so a shorter name does not hide a longer one that starts
    // with it.
    size_t best = i;
    for (size_t j = i + 1; j < tokens.size() && tokens[j].Type == pyTokenIdent; ++j) {
      joined += base::ToLowerASCII(tokens[j].Value);
      if (joined.size() > kLongest) break;
      if (names.contains(joined)) best = j;
    }
    if (best == i) {
      // Only the first token is passed on, and the search restarts at the next. For "a", "ev",
      // "al" no join from "a" matches, then "ev" and "al" give "eval".
      out.push_back(std::move(tokens[i]));
      ++i;
      continue;
    }
    pyToken merged{pyTokenIdent, {}};
    // The comparison used lower case, but the merged token keeps the spelling of the request: "Ev"
    // and "AL" give "EvAL".
    for (size_t j = i; j <= best; ++j) merged.Value += tokens[j].Value;
    out.push_back(std::move(merged));
    i = best + 1;
  }
  return out;
}

}  // namespace quarn::engine::python_detail
