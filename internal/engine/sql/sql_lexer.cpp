// Lexer of the MySQL dialect: comments (#, "-- ", /* */, /*! */ executable
// and /*+ */ hints), both quote styles with backslash and doubled-quote
// escapes, backtick identifiers, hex and bit literals, charset introducers,
// user and system variables, "?" markers and the multi-character operators.
#include "internal/engine/sql/sql_lexer.h"

#include <array>
#include <string_view>
#include <unordered_set>

namespace quarn::engine {

namespace {

// Turns SQL text into tokens one step at a time, so the parser can stop early on text it rejects.
// Next skips blanks and comments, then chooses by the first byte; lexString, decodeHex and
// lexNumberOrWord take the longer forms. Words, names and literals are views into the source, into
// a lower-cased copy or into a buffer of decoded bytes, so these buffers must not reallocate while
// tokens or the tree built from them are in use. Position, pending space and the
// executable-comment flag carry over between calls.
bool isIdentByte(unsigned char c) {
  // Bytes from 0x80 up count as identifier bytes, so a UTF-8 letter of several bytes stays inside
  // one word without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Character sets that may introduce a literal (_utf8mb4'x').
const std::unordered_set<std::string_view>& introducerCharsets() {
  static const std::unordered_set<std::string_view> sets{
      "armscii8", "ascii",   "big5",    "binary", "cp1250",  "cp1251",  "cp1256",  "cp1257",   "cp850",
      "cp852",    "cp866",   "cp932",   "dec8",   "eucjpms", "euckr",   "gb18030", "gb2312",   "gbk",
      "geostd8",  "greek",   "hebrew",  "hp8",    "keybcs2", "koi8r",   "koi8u",   "latin1",   "latin2",
      "latin5",   "latin7",  "macce",   "macroman", "sjis",  "swe7",    "tis620",  "ucs2",     "ujis",
      "utf16",    "utf16le", "utf32",   "utf8",   "utf8mb3", "utf8mb4", "filename"};
  return sets;
}

// The offsets are narrowed to 32 bits, which loses nothing because Parse refuses longer texts.
SQLToken makeToken(SQLTok type, bool space, size_t b, size_t e, std::string_view text, std::string_view lower) {
  SQLToken tok;
  tok.type = type;
  tok.spaceBefore = space;
  tok.begin = static_cast<uint32_t>(b);
  tok.end = static_cast<uint32_t>(e);
  tok.text = text;
  tok.lower = lower;
  return tok;
}

// Multi-character operators, longest first.
constexpr std::array<std::string_view, 13> kLongOps{"<=>", "->>", "<=", ">=", "<>", "!=", "<<",
                                                    ">>",  ":=",  "||", "&&", "->", "\\N"};

}  // namespace

// Growing a buffer could move its storage and leave earlier views dangling, so a write has to fit
// the capacity reserved before lexing.
bool SQLLexer::fits(size_t n, const std::string& buf) const { return buf.size() + n <= buf.capacity(); }

// Appends an ASCII lower-case copy of s and returns a view of it. An empty result means that s was
// empty or that the buffer is full; callers that pass a word take it as failure, since a word has
// at least one byte.
std::string_view SQLLexer::lowerInto(std::string_view s) {
  if (!fits(s.size(), store_.lowered)) return {};
  size_t at = store_.lowered.size();
  store_.lowered.resize(at + s.size());
  char* out = store_.lowered.data() + at;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    out[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return std::string_view(store_.lowered).substr(at, s.size());
}

// Allocates only when the existing chunks are used up: the token with index 1024 goes to slot 0 of
// chunk 1. Chunks kept by clear are filled again without allocating.
void SQLTokenList::push_back(const SQLToken& t) {
  if (size_ / kChunk == chunks_.size()) chunks_.push_back(std::make_unique<SQLToken[]>(kChunk));
  chunks_[size_ / kChunk][size_ % kChunk] = t;
  ++size_;
}

// Rounds up to whole chunks, so 32768 kept tokens mean 32 chunks. The kept chunks still hold old
// tokens, which push_back overwrites.
void SQLTokenList::clear(size_t keepTokens) {
  size_ = 0;
  size_t keep = (keepTokens + kChunk - 1) / kChunk;
  if (chunks_.size() > keep) chunks_.resize(keep);
}

bool SQLLexer::Run(SQLTokenList& out) {
  while (!done_)
    if (!Next(out)) return false;
  return true;
}

// Loops until a token has been appended, since blanks and comments produce none. The local names
// i, space and inExecComment refer to the members, so what has been consumed survives the return.
bool SQLLexer::Next(SQLTokenList& out) {
  const std::string& src = store_.source;
  const size_t n = src.size();
  size_t& i = pos_;
  bool& inExecComment = inExecComment_;
  bool& space = space_;
  const size_t before = out.size();
  // Reading past the end yields 0, so the lookaheads below need no bounds check. A zero byte in
  // the text looks the same; code that must tell the two apart compares with n.
  auto at = [&](size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(src[k]) : 0; };
  auto emit = [&](SQLTok t, size_t b, size_t e, std::string_view text, std::string_view lower = {}) {
    out.push_back(makeToken(t, space, b, e, text, lower));
    space = false;
  };
  std::string_view view(src);

  while (i < n && out.size() == before) {
    unsigned char c = at(i);
    if (isSpace(c)) {
      ++i;
      space = true;
      continue;
    }
    // Words first: they are the most frequent tokens. X'..', B'..' and N'..'
    // literals start with a letter too and are taken further down.
    if (isIdentByte(c) && !isDigit(c) && !(at(i + 1) == '\'' && (c == 'x' || c == 'X' || c == 'b' || c == 'B' || c == 'n' || c == 'N'))) {
      size_t b = i;
      while (i < n && isIdentByte(at(i))) ++i;
      std::string_view word = view.substr(b, i - b);
      std::string_view lower = lowerInto(word);
      if (lower.empty()) return false;
      // _utf8mb4 becomes an introducer because utf8mb4 is in the set, while _total stays an
      // ordinary word.
      if (word.size() > 1 && word[0] == '_' && introducerCharsets().count(lower.substr(1)) > 0) {
        emit(SQLTok::kIntroducer, b, i, word, lower);
      } else {
        emit(SQLTok::kWord, b, i, word, lower);
        out.back().reserved = IsReservedSQLWord(lower);
      }
      continue;
    }
    if (c == '#') {
      while (i < n && src[i] != '\n') ++i;
      space = true;
      continue;
    }
    // The dashes need a blank, a control byte or the end of the text behind them, so 5--3 is 5,
    // two minus signs and 3, not a comment.
    if (c == '-' && at(i + 1) == '-' && (i + 2 >= n || isSpace(at(i + 2)) || at(i + 2) < 0x20)) {
      while (i < n && src[i] != '\n') ++i;
      space = true;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      if (at(i + 2) == '!') {
        // Executable comment: its body is SQL; an optional version number
        // (five or six digits) comes first.
        if (inExecComment) return false;
        // With 50001 after the opening mark the five digits are skipped and the body starts behind
        // them. Fewer than five digits are no version and are lexed as a number.
        i += 3;
        size_t d = 0;
        while (d < 6 && isDigit(at(i + d))) ++d;
        if (d == 5 || d == 6) i += d;
        inExecComment = true;
        space = true;
        continue;
      }
      size_t close = view.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
      space = true;
      continue;
    }
    // Tested before the operators, so that the closing mark is not split into a star and a slash.
    // Outside an executable comment the same bytes are those two operators.
    if (c == '*' && at(i + 1) == '/' && inExecComment) {
      inExecComment = false;
      i += 2;
      space = true;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t b = i;
      std::string_view content;
      if (!lexString(i, content)) return false;
      emit(SQLTok::kString, b, i, content);
      continue;
    }
    if (c == '`') {
      size_t b = i;
      ++i;
      // Decoding never writes more bytes than it reads, so the capacity reserved from the size of
      // the text is enough for the whole name.
      if (!fits(0, store_.decoded)) return false;
      size_t start = store_.decoded.size();
      bool closed = false;
      while (i < n) {
        if (src[i] == '`') {
          if (at(i + 1) == '`') {
            store_.decoded.push_back('`');
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        store_.decoded.push_back(src[i]);
        ++i;
      }
      if (!closed || store_.decoded.size() == start) return false;
      std::string_view name = std::string_view(store_.decoded).substr(start);
      emit(SQLTok::kQuotedIdent, b, i, name, lowerInto(name));
      continue;
    }
    // X'hex', B'bits', N'national'.
    if ((c == 'x' || c == 'X') && at(i + 1) == '\'') {
      size_t b = i;
      size_t close = view.find('\'', i + 2);
      if (close == std::string_view::npos) return false;
      std::string_view digits = view.substr(i + 2, close - i - 2);
      // X'ABC' is an error, unlike 0xABC, so the odd count is refused before decodeHex could pad
      // it.
      if (digits.size() % 2 != 0) return false;
      std::string_view bytes;
      if (!decodeHex(digits, bytes)) return false;
      i = close + 1;
      emit(SQLTok::kHex, b, i, bytes);
      continue;
    }
    if ((c == 'b' || c == 'B') && at(i + 1) == '\'') {
      size_t b = i;
      size_t close = view.find('\'', i + 2);
      if (close == std::string_view::npos) return false;
      for (size_t k = i + 2; k < close; ++k)
        if (src[k] != '0' && src[k] != '1') return false;
      i = close + 1;
      emit(SQLTok::kBit, b, i, view.substr(b, i - b));
      continue;
    }
    if ((c == 'n' || c == 'N') && at(i + 1) == '\'') {
      size_t b = i;
      // Steps over the N, because lexString expects to start on the quote; the token itself still
      // begins at the N.
      ++i;
      std::string_view content;
      if (!lexString(i, content)) return false;
      emit(SQLTok::kNational, b, i, content);
      continue;
    }
    if (isDigit(c) || (c == '.' && isDigit(at(i + 1)) && !afterName(out, i))) {
      if (!lexNumberOrWord(i, out, space)) return false;
      // lexNumberOrWord receives the flag by value, so it has to be cleared here.
      space = false;
      continue;
    }
    if (c == '@') {
      size_t b = i;
      if (at(i + 1) == '@') {
        i += 2;
        size_t s = i;
        while (i < n && (isIdentByte(at(i)) || at(i) == '.')) ++i;
        if (i == s) return false;
        std::string_view name = view.substr(s, i - s);
        emit(SQLTok::kSysVar, b, i, name, lowerInto(name));
        continue;
      }
      ++i;
      unsigned char q = at(i);
      if (q == '\'' || q == '"') {
        std::string_view content;
        if (!lexString(i, content)) return false;
        emit(SQLTok::kUserVar, b, i, content);
        continue;
      }
      if (q == '`') {
        size_t close = view.find('`', i + 1);
        if (close == std::string_view::npos) return false;
        std::string_view name = view.substr(i + 1, close - i - 1);
        i = close + 1;
        emit(SQLTok::kUserVar, b, i, name);
        continue;
      }
      size_t s = i;
      while (i < n && (isIdentByte(at(i)) || at(i) == '.')) ++i;
      if (i == s) return false;
      emit(SQLTok::kUserVar, b, i, view.substr(s, i - s));
      continue;
    }
    if (c == '?') {
      emit(SQLTok::kParam, i, i + 1, view.substr(i, 1));
      ++i;
      continue;
    }
    bool matched = false;
    for (std::string_view op : kLongOps) {
      // substr is cut at the end of the text, so an incomplete operator does not match. The order
      // of kLongOps settles shared prefixes: a<=>b takes <=> and not <= followed by >.
      if (view.substr(i, op.size()) == op) {
        if (op == "\\N") return false;  // the NULL shorthand of data files is not a statement token
        emit(SQLTok::kOp, i, i + op.size(), op);
        i += op.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    switch (c) {
      case '=': case '<': case '>': case '!': case '~': case '^': case '&': case '|': case '+': case '-':
      case '*': case '/': case '%': case '(': case ')': case ',': case '.': case ';': case '{': case '}':
      case ':':
        emit(SQLTok::kOp, i, i + 1, view.substr(i, 1));
        ++i;
        continue;
      default:
        return false;
    }
  }
  if (out.size() != before) return true;
  // The end of the text inside an executable comment means that its closing mark is missing.
  if (inExecComment) return false;
  SQLToken end;
  end.type = SQLTok::kEnd;
  end.begin = end.end = static_cast<uint32_t>(n);
  end.spaceBefore = space;
  out.push_back(end);
  done_ = true;
  return true;
}

// Tells a qualifier dot from a decimal point: in t.1st the dot touches the name and stays an
// operator, while in t .5 the gap makes .5 a number.
bool SQLLexer::afterName(const SQLTokenList& out, size_t pos) const {
  if (out.empty()) return false;
  const SQLToken& t = out.back();
  return (t.type == SQLTok::kWord || t.type == SQLTok::kQuotedIdent) && t.end == pos;
}

// Appends the bytes to the decoded buffer and checks each digit before hexValue sees it. With an
// odd count the first digit stands alone, which leaves an even rest, so digits[k + 1] stays in
// range.
bool SQLLexer::decodeHex(std::string_view digits, std::string_view& bytes) {
  if (!fits(digits.size() / 2 + 1, store_.decoded)) return false;
  size_t start = store_.decoded.size();
  size_t k = 0;
  if (digits.size() % 2 != 0) {
    // 0xABC reads as 0x0ABC.
    if (!isHexDigit(digits[0])) return false;
    store_.decoded.push_back(static_cast<char>(hexValue(digits[0])));
    k = 1;
  }
  for (; k + 1 < digits.size() + 1 && k < digits.size(); k += 2) {
    unsigned char h = digits[k], l = digits[k + 1];
    if (!isHexDigit(h) || !isHexDigit(l)) return false;
    store_.decoded.push_back(static_cast<char>(hexValue(h) * 16 + hexValue(l)));
  }
  bytes = std::string_view(store_.decoded).substr(start);
  return true;
}

// Starts on the opening quote and, on success, leaves i just past the closing one. A doubled quote
// gives one quote, so 'it''s' decodes to it's; the other quote character needs no escape.
bool SQLLexer::lexString(size_t& i, std::string_view& content) {
  const std::string& src = store_.source;
  const size_t n = src.size();
  const char quote = src[i];
  ++i;
  if (!fits(0, store_.decoded)) return false;
  size_t start = store_.decoded.size();
  while (i < n) {
    char c = src[i];
    if (c == '\\') {
      if (i + 1 >= n) return false;
      char e = src[i + 1];
      char v;
      switch (e) {
        case '0': v = '\0'; break;
        case 'b': v = '\b'; break;
        case 'n': v = '\n'; break;
        case 'r': v = '\r'; break;
        case 't': v = '\t'; break;
        case 'Z': v = '\x1a'; break;
        case '%': case '_':
          // Kept with the backslash so that LIKE patterns see the escape.
          store_.decoded.push_back('\\');
          v = e;
          break;
        default: v = e; break;
      }
      store_.decoded.push_back(v);
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < n && src[i + 1] == quote) {
        store_.decoded.push_back(quote);
        i += 2;
        continue;
      }
      ++i;
      content = std::string_view(store_.decoded).substr(start);
      return true;
    }
    store_.decoded.push_back(c);
    ++i;
  }
  return false;
}

// Starts on a digit, or on a dot with a digit behind it, and decides by what follows: 12 is an
// integer, 1.5 and .5 are decimals, 1e5 is a float and 1st is a word.
bool SQLLexer::lexNumberOrWord(size_t& i, SQLTokenList& out, bool space) {
  const std::string& src = store_.source;
  std::string_view view(src);
  const size_t n = src.size();
  auto at = [&](size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(src[k]) : 0; };
  size_t b = i;
  auto push = [&](SQLTok t, size_t e, std::string_view text, std::string_view lower = {}) {
    out.push_back(makeToken(t, space, b, e, text, lower));
    i = e;
  };
  auto wordFrom = [&]() -> bool {
    size_t e = b;
    while (e < n && isIdentByte(at(e))) ++e;
    std::string_view word = view.substr(b, e - b);
    std::string_view lower = lowerInto(word);
    if (lower.empty()) return false;
    push(SQLTok::kWord, e, word, lower);
    return true;
  };
  if (at(b) == '0' && (at(b + 1) == 'x' || at(b + 1) == 'b')) {
    bool hex = at(b + 1) == 'x';
    size_t e = b + 2;
    while (e < n && (hex ? isHexDigit(at(e)) : (at(e) == '0' || at(e) == '1'))) ++e;
    // 0x1F is a hex literal. 0x alone or 0x1G is not, and the whole run is read again as a word.
    if (e > b + 2 && !isIdentByte(at(e))) {
      if (hex) {
        std::string_view bytes;
        if (!decodeHex(view.substr(b + 2, e - b - 2), bytes)) return false;
        push(SQLTok::kHex, e, bytes);
      } else {
        push(SQLTok::kBit, e, view.substr(b, e - b));
      }
      return true;
    }
    return wordFrom();
  }
  size_t e = b;
  while (e < n && isDigit(at(e))) ++e;
  SQLTok type = SQLTok::kInt;
  if (at(e) == '.') {
    type = SQLTok::kDecimal;
    ++e;
    while (e < n && isDigit(at(e))) ++e;
  }
  // An exponent counts only with a digit in it: 1e-3 is a float, whereas 1e keeps the integer type
  // and then becomes a word.
  if (at(e) == 'e' || at(e) == 'E') {
    size_t x = e + 1;
    if (at(x) == '+' || at(x) == '-') ++x;
    if (isDigit(at(x))) {
      while (x < n && isDigit(at(x))) ++x;
      e = x;
      type = SQLTok::kFloat;
    }
  }
  if (type == SQLTok::kInt && isIdentByte(at(e))) {
    // Identifiers may begin with digits (1st_col), but not be only digits.
    return wordFrom();
  }
  push(type, e, view.substr(b, e - b));
  return true;
}

}  // namespace quarn::engine
