/*
 * Turns request text into the form that the detector's patterns read, and splits text into a flat
 * token list. Normalisation runs in a fixed order: percent decoding, backslash escapes, removal of
 * NULs, then white space, since each step can produce input for the ones behind it. Two cheap
 * predicates tell in advance whether that work would change a text, and how; they share their byte
 * classes with the rules of the normaliser and must change together with them. The tokenizer is a
 * single forward scan that accepts malformed input, bounds the number of tokens and closes the
 * list with an end token.
 */
#include "internal/engine/java/java_normalize.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/base/byte_set.h"
#include "internal/base/text.h"

namespace quarn::engine {
namespace {

// A signed hexadecimal number of 32 bits, as the common parsers read one: an
// optional sign, then only hex digits.
std::optional<int64_t> parseSignedHex32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty text and a sign with no digits behind it.
  if (s.empty()) return std::nullopt;
  // The callers here pass two or four characters, so the sum stays far inside 64 bits.
  int64_t v = 0;
  for (char c : s) {
    int d = base::HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

void appendCodePoint(std::string& out, int64_t cp) {
  // Negative values do arrive here, from escapes such as "\x-1"; they become the replacement
  // character instead of wrapping in the cast below.
  if (cp < 0 || cp > 0x10FFFF) cp = base::kReplacementChar;
  base::AppendRune(out, static_cast<char32_t>(cp));
}

// ASCII only. "$" counts as a start, so the tokenizer has to test for "${" before it tests for an
// identifier.
bool isIdentStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool isIdentPart(unsigned char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// javaTokOther doubles as the answer "not punctuation", on which the tokenizer falls through to
// its last branch.
javaTokenType punctuation(char c) {
  switch (c) {
    case '(': return javaTokLParen;
    case ')': return javaTokRParen;
    case '[': return javaTokLBracket;
    case ']': return javaTokRBracket;
    case '{': return javaTokLBrace;
    case '}': return javaTokRBrace;
    case ':': return javaTokColon;
    case ';': return javaTokSemicolon;
    case ',': return javaTokComma;
    case '.': return javaTokDot;
    case '=': return javaTokEquals;
    case '+': return javaTokPlus;
    case '-': return javaTokMinus;
    case '*': return javaTokStar;
    case '@': return javaTokAt;
    case '#': return javaTokHash;
    case '%': return javaTokPercent;
    case '!': return javaTokBang;
    case '<': return javaTokLess;
    case '>': return javaTokGreater;
    case '|': return javaTokPipe;
    case '&': return javaTokAmp;
    case '?': return javaTokQuestion;
    default: return javaTokOther;
  }
}

}  // namespace

// One level of decoding: "%2541" becomes "%41", because the scan goes on behind the byte just
// written. An incomplete or non-hex sequence is copied as it stands, and "+" is not turned into a
// blank.
std::string javaURLDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 && base::HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string javaResolveUnicodeEscapes(std::string_view s) {
  if (s.find("\\u") == std::string_view::npos && s.find("\\U") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound asks for six characters in all: the backslash, the letter and four digits. If the
    // four do not parse, only the backslash is copied and the scan moves on by one.
    if (s[i] == '\\' && i + 5 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      if (auto v = parseSignedHex32(s.substr(i + 2, 4))) {
        appendCodePoint(out, *v);
        i += 5;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string javaResolveHexOctal(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      // A first digit of at most 3 keeps three octal digits within one byte: the largest, "\377",
      // is 255.
      if (n >= '0' && n <= '3') {
        size_t j = i + 2;
        while (j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7') ++j;
        // At least two digits are needed, so "\101" becomes "A" while a lone "\0" stays as
        // written.
        if (j > i + 2) {
          int v = 0;
          for (size_t k = i + 1; k < j; ++k) v = v * 8 + (s[k] - '0');
          // The value is appended as a code point and not as a raw byte, which matters from 0x80
          // up.
          appendCodePoint(out, v);
          i = j;
          continue;
        }
      } else if (n == 'x' && i + 3 < s.size()) {
        if (auto v = parseSignedHex32(s.substr(i + 2, 2))) {
          appendCodePoint(out, *v);
          i += 4;
          continue;
        }
      }
    }
    // Only the backslash itself is copied, and the next character is looked at afresh. Two
    // backslashes before "x41" therefore yield one backslash and "A".
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

namespace {

// Bytes after which a text is no longer surely in normal form: non-ASCII,
// the decoding triggers ("%", backslash, NUL) and white space other than
// the blank.
constexpr base::ByteSet kNotNormalBytes =
    base::ByteSet(std::string_view("%\\\0", 3)).AddRange(0x80, 0xff).AddRange('\t', '\r');

// The bytes that normalisation may change other than by collapsing \s white
// space: the same without the line breaks, tab and blank.
constexpr base::ByteSet kBeyondBlanksBytes = base::ByteSet(std::string_view("%\\\0\v", 4)).AddRange(0x80, 0xff);

}  // namespace

// ASCII bytes that the white-space pass copies as they are.
constexpr std::array<bool, 256> kKeptASCII = [] {
  std::array<bool, 256> a{};
  // Entries from 0x80 up stay false, which ends a copied run there and leaves those bytes to the
  // rune decoder.
  for (int c = 0; c < 0x80; ++c) a[c] = c != ' ' && (c < '\t' || c > '\r');
  return a;
}();

bool isJavaNormalForm(std::string_view s) {
  // An empty text gets a no as well. With a blank at the front ruled out, the scan can start at
  // byte 1 and look back one byte without missing a pair.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  // One pass for both conditions: no byte of kNotNormalBytes, no two blanks
  // in a row. Byte 0 is neither a blank (see above) nor checked below.
  if (kNotNormalBytes.Has(static_cast<unsigned char>(s[0]))) return false;
  size_t i = 1;
#if defined(__SSE2__)
  const __m128i pct = _mm_set1_epi8('%'), backslash = _mm_set1_epi8('\\'), nul = _mm_setzero_si128();
  const __m128i belowTab = _mm_set1_epi8('\t' - 1), aboveCR = _mm_set1_epi8('\r' + 1), blank = _mm_set1_epi8(' ');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // The same window moved back by one byte, so each lane holds the predecessor of the byte in c.
    // Starting at 1 keeps the load inside the text.
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i - 1));
    // Signed compares: the bytes from 0x80 up are negative, caught by
    // their sign bit, and outside the tab-to-return range.
    const __m128i space = _mm_and_si128(_mm_cmpgt_epi8(c, belowTab), _mm_cmplt_epi8(c, aboveCR));
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, pct), _mm_cmpeq_epi8(c, backslash)),
                                     _mm_or_si128(_mm_cmpeq_epi8(c, nul), space));
    const __m128i blanks = _mm_and_si128(_mm_cmpeq_epi8(c, blank), _mm_cmpeq_epi8(before, blank));
    // The sign bits of c mark the non-ASCII bytes; any bit in either mask settles the answer for
    // the whole text.
    if ((_mm_movemask_epi8(_mm_or_si128(bad, blanks)) | _mm_movemask_epi8(c)) != 0) return false;
  }
#endif
  // Handles the fewer than 16 bytes left by the vector loop, or the whole text where SSE2 is
  // absent, by the same two rules.
  for (; i < s.size(); ++i) {
    if (kNotNormalBytes.Has(static_cast<unsigned char>(s[i]))) return false;
    if (s[i] == ' ' && s[i - 1] == ' ') return false;
  }
  return true;
}

// The vertical tab is in the tested set because normalisation collapses it although \s does not
// match it; blanks, tabs and line breaks are let through anywhere, also at the ends.
bool onlyJavaBlanksToCollapse(std::string_view s) { return !kBeyondBlanksBytes.AnyIn(s); }

std::string normalizeJavaInput(std::string_view input) {
  // Each step is skipped when its trigger byte is absent: same output, no copy.
  std::string decoded;
  // Views either the input or the buffer "decoded", so it must be set again each time the buffer
  // is given new content.
  std::string_view s = input;
  if (s.find('%') != std::string_view::npos) {
    decoded = std::string(s);
    // At most three levels are undone: "%252552" becomes "%2552", then "%52", then "R". A round
    // that changes nothing ends the loop early.
    for (int round = 0; round < 3; ++round) {
      std::string next = javaURLDecode(decoded);
      if (next == decoded) break;
      decoded = std::move(next);
    }
    s = decoded;
  }
  if (s.find('\\') != std::string_view::npos) {
    std::string resolved = javaResolveHexOctal(javaResolveUnicodeEscapes(s));
    decoded = std::move(resolved);
    s = decoded;
  }
  if (s.find('\0') != std::string_view::npos) {
    std::string noNul;
    noNul.reserve(s.size());
    for (char c : s)
      if (c != '\0') noNul.push_back(c);
    decoded = std::move(noNul);
    s = decoded;
  }
  // Collapse runs of white space to one blank, dropping them at both ends.
  // The result is never longer than the text: it is written in place.
  std::string out(s.size(), '\0');
  char* const begin = out.data();
  char* o = begin;
  size_t i = 0;
  bool pendingSpace = false;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kKeptASCII[c]) {
        // White space is only noted, and only once something has been written. The blank is put
        // out before the next kept byte, so runs shrink to one and both ends are trimmed: "  a \t
        // b " gives "a b".
        pendingSpace = o != begin;
        ++i;
        continue;
      }
      if (pendingSpace) *o++ = ' ';
      pendingSpace = false;
      // The whole run of such bytes at once.
      size_t j = i + 1;
      while (j < s.size() && kKeptASCII[static_cast<unsigned char>(s[j])]) ++j;
      // The byte at i is already known to be kept, so the run is never empty and the loop always
      // advances.
      std::memcpy(o, s.data() + i, j - i);
      o += j - i;
      i = j;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    // The size tells a malformed byte from a genuine replacement character in the text, which
    // takes more than one byte.
    bool invalid = d.rune == base::kReplacementChar && d.size == 1;
    if (!invalid && base::IsSpaceRune(d.rune)) {
      pendingSpace = o != begin;
    } else {
      if (pendingSpace) *o++ = ' ';
      pendingSpace = false;
      // Copies the source bytes instead of encoding the rune again, so malformed bytes survive and
      // the output cannot outgrow its buffer.
      for (int k = 0; k < d.size; ++k) *o++ = s[i + static_cast<size_t>(k)];
    }
    i += static_cast<size_t>(d.size);
  }
  // A blank still pending here is dropped, which is the trim at the end.
  out.resize(static_cast<size_t>(o - begin));
  return out;
}

// Keeps the quotes and leaves escapes unresolved. An escaped quote does not close the literal,
// since the backslash and its follower are taken as a pair. Without a closing quote the literal
// runs to the end of the text.
std::string javaLexString(std::string_view s, size_t& pos) {
  char quote = s[pos];
  std::string lit(1, quote);
  ++pos;
  while (pos < s.size()) {
    if (s[pos] == '\\' && pos + 1 < s.size()) {
      lit.append(s.substr(pos, 2));
      pos += 2;
      continue;
    }
    char c = s[pos++];
    lit.push_back(c);
    if (c == quote) break;
  }
  return lit;
}

// Unlike the quoted form, a backslash has no effect here: the next backtick ends the literal.
std::string javaLexBacktickString(std::string_view s, size_t& pos) {
  ++pos;
  std::string lit = "`";
  while (pos < s.size()) {
    char c = s[pos++];
    lit.push_back(c);
    if (c == '`') break;
  }
  return lit;
}

std::vector<javaToken> tokenizeJava(std::string_view s) {
  std::vector<javaToken> toks;
  toks.reserve(64);
  size_t i = 0;
  // Every branch moves i forward, so the loop ends even on arbitrary bytes; text behind the token
  // limit is ignored.
  while (i < s.size() && toks.size() < kJavaMaxTokens) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      // Normalised text holds no line feeds, so this token appears only when text is tokenised
      // without normalisation.
      toks.push_back({javaTokNewline, "\n"});
      ++i;
    } else if (c == '/' && next == '/') {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl;
    } else if (c == '/' && next == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if ((c == '#' || c == '$' || c == '%') && next == '{') {
      // Has to come before the identifier test, which would otherwise take the "$".
      toks.push_back({javaTokExprOpen, std::string(s.substr(i, 2))});
      i += 2;
    } else if (c == '"' || c == '\'') {
      toks.push_back({javaTokString, javaLexString(s, i)});
    } else if (c == '`') {
      toks.push_back({javaTokString, javaLexBacktickString(s, i)});
    } else if (c >= '0' && c <= '9') {
      size_t j = i + 1;
      if (c == '0' && (next == 'x' || next == 'X')) {
        j = i + 2;
        while (j < s.size() && base::HexDigitValue(s[j]) >= 0) ++j;
      } else {
        // A loose reading, not a check: "1.2.3" is one number, while "1e-5" splits into "1e", "-"
        // and "5".
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.' || s[j] == '_' || s[j] == 'e' ||
                                s[j] == 'E'))
          ++j;
      }
      // Takes one type suffix; in a hex number D and F are already consumed as digits, so only L
      // can follow there.
      if (j < s.size() && std::string_view("LlFfDd").find(s[j]) != std::string_view::npos) ++j;
      toks.push_back({javaTokNumber, std::string(s.substr(i, j - i))});
      i = j;
    } else if (isIdentStart(c)) {
      size_t j = i + 1;
      while (j < s.size() && isIdentPart(static_cast<unsigned char>(s[j]))) ++j;
      toks.push_back({javaTokIdent, std::string(s.substr(i, j - i))});
      i = j;
    } else if (javaTokenType t = punctuation(static_cast<char>(c)); t != javaTokOther) {
      if (c == '=' && next == '=') {
        toks.push_back({javaTokEquals, "=="});
        i += 2;
      } else {
        toks.push_back({t, std::string(1, static_cast<char>(c))});
        ++i;
      }
    } else {
      std::string v;
      // The byte value is used as a code point, so a character of several bytes becomes several
      // tokens.
      base::AppendRune(v, c);
      toks.push_back({javaTokOther, std::move(v)});
      ++i;
    }
  }
  // Added outside the limit, so the list has at most 513 entries and is never empty.
  toks.push_back({javaTokEnd, ""});
  return toks;
}

std::vector<javaToken> javaMergeAdjacentIdents(const std::vector<javaToken>& tokens) {
  if (tokens.size() < 2) return tokens;
  std::vector<javaToken> out;
  out.reserve(tokens.size());
  for (const javaToken& t : tokens) {
    // Blanks leave no token, so "Run time" arrives as two neighbours and becomes "Runtime". Longer
    // rows fold into the same entry, while any other token between them, a newline included,
    // prevents the join.
    if (t.Type == javaTokIdent && !out.empty() && out.back().Type == javaTokIdent) {
      out.back().Value += t.Value;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace quarn::engine
