#include "internal/base/json_tape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

// Room beyond half the text's size: nesting this deep left open makes the
// reader grow its nodes.
constexpr size_t kSpareNodes = 64;

// The reader's steps are small lambdas for reading's sake; inlined, they
// keep the position and the current container in registers.
#define QUARN_INLINE __attribute__((always_inline))

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of plain string content: those that end the
// string or start an escape, and those the writer writes otherwise than as
// they stand ("<", ">", "&"; 0xE2 leads U+2028 and U+2029).
constexpr auto kStringStops = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b == 0xE2;
  return t;
}();

// The four hex digits at s[i], or -1.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The double that strtod gives for a number token (correctly rounded; an
// overflow gives an infinity, an underflow the rounded tiny value or zero).
double tokenDouble(std::string_view tok) {
  double d = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (r.ec == std::errc()) return d;
  const std::string copy(tok);
  return std::strtod(copy.c_str(), nullptr);
}

// The decoded content of a string token that holds escapes; the token was
// checked by the reader.
void decodeEscapes(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t bs = s.find('\\', i);
    out.append(s.data() + i, (bs == std::string_view::npos ? s.size() : bs) - i);
    if (bs == std::string_view::npos) return;
    const char e = s[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = static_cast<char32_t>(hex4(s, i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const char32_t low = static_cast<char32_t>(hex4(s, i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        AppendRune(out, cp);
        break;
      }
      default: out.push_back(e);  // '"', '\\', '/'
    }
  }
}

// The first position at or after i (below n) whose byte is a stop byte of
// kStringStops, or n. Sixteen bytes at a time where the text has them: most
// string content holds no stop byte at all.
inline size_t plainRun(const char* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xE2)),
                control = _mm_set1_epi8(0x1F);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // A byte at most 0x1F is its own unsigned maximum with 0x1F.
    __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !kStringStops[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Reads string content from s[i], just behind the opening quote, up to the
// closing quote, where i ends; false where the text stops being a string,
// with i at the byte that ends it (n at the end of the text). escaped tells
// of backslash escapes, special of bytes the writer writes otherwise.
// Out of line: the reader's own loop takes the common string, plain
// content up to the closing quote, and comes here only for the others.
__attribute__((noinline)) bool scanStringContent(std::string_view s, size_t& i, bool& escaped, bool& special) {
  const size_t n = s.size();
  for (;;) {
    i = plainRun(s.data(), i, n);
    if (i >= n) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') return true;
    if (b < 0x20) return false;
    if (b != '\\') {
      special = true;
      ++i;
      continue;
    }
    escaped = true;
    if (++i >= n) return false;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++i; break;
      case 'u': {
        const int32_t cp = hex4(s, i + 1);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        i += 5;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (i + 1 >= n || s[i] != '\\' || s[i + 1] != 'u') return false;
          const int32_t low = hex4(s, i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
        }
        break;
      }
      default: return false;
    }
  }
}

// The first position at or after i (below n) whose byte is not a digit;
// eight bytes at a time (a number's digits come in runs).
inline size_t skipDigits(const char* p, size_t i, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL, kThrees = 0x3030303030303030ULL;
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Non-zero in each byte that is not 0x30-0x39: a high nibble other
      // than 3, or one that adding 6 takes past 0x3F. A carry out of a
      // byte comes only from a byte already found here, and reaches only
      // later bytes.
      const uint64_t bad = ((w & kHighNibbles) ^ kThrees) | (((w + 0x0606060606060606ULL) & kHighNibbles) ^ kThrees);
      if (bad != 0) return i + static_cast<size_t>(std::countr_zero(bad)) / 8;
      i += 8;
    }
  }
  while (i < n && isDigit(p[i])) ++i;
  return i;
}

// Moves i past white space; whether there was any.
inline bool skipSpace(const char* s, size_t& i, size_t n) {
  if (i >= n || static_cast<unsigned char>(s[i]) > ' ') return false;
  const size_t from = i;
  while (i < n && isSpace(s[i])) ++i;
  return i != from;
}

// Whether the text at a (alen bytes) orders before the text at b, bytes
// compared unsigned as std::string_view compares them.
inline bool textLess(const char* a, size_t alen, const char* b, size_t blen) {
  const size_t common = std::min(alen, blen);
  if (common > 0 && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  const int c = std::memcmp(a, b, common);
  return c < 0 || (c == 0 && alen < blen);
}

}  // namespace

Error JSONTape::Parse(std::string_view in) {
  nodeCount_ = 0;
  owned_.clear();
  clean_.clear();
  if (!IsValidUTF8(in)) {
    clean_ = SanitizeUTF8(in);
    in = clean_;
  }
  // Positions are kept in 32 bits.
  if (in.size() >= std::numeric_limits<uint32_t>::max()) return Error("invalid JSON: text too long");
  text_ = in;
  const std::string_view s = in;
  const char* const p = s.data();
  const size_t n = s.size();
  // Room is checked only where a container opens. A node that is no
  // container has two bytes of the text to itself: a key its quotes, a
  // value its first byte and the "[", "," or ":" before it. So from a
  // container at i to the next one, at most (n - i) / 2 + 1 nodes follow,
  // and n / 2 + 2 cover a text without containers. The room is taken
  // without being written (a reused tape keeps it), and grows only for
  // texts that leave deep nesting open. The nodes are written through
  // locals: stores of their one-byte fields could otherwise change the
  // members, as the compiler must assume.
  if (nodeRoom_ < n / 2 + kSpareNodes) {
    nodes_ = std::make_unique_for_overwrite<Node[]>(n / 2 + kSpareNodes);
    nodeRoom_ = n / 2 + kSpareNodes;
  }
  Node* nodes = nodes_.get();
  size_t count = 0;
  auto fail = [](size_t at) { return Error("invalid JSON at byte " + std::to_string(at + 1)); };
  auto push = [&](Kind k, size_t pos, size_t len, bool verbatim, bool escaped) QUARN_INLINE {
    nodes[count] = Node{k, escaped, false, verbatim, static_cast<uint32_t>(pos), static_cast<uint32_t>(len),
                        static_cast<uint32_t>(count + 1), 0};
    ++count;
  };
  // The innermost open container, in locals; the ones around it wait in
  // open_. At the top level cur stands for no container, and what is
  // learnt of it is never read.
  open_.clear();
  Open cur{0, 0, 0, 0, true, false, false};
  // A string at p[i] ('"'), pushed as a node; i ends behind it.
  auto scanString = [&](size_t& i) QUARN_INLINE -> bool {
    const size_t start = ++i;
    i = plainRun(p, i, n);
    bool verbatim = true, escaped = false;
    if (i >= n || p[i] != '"') [[unlikely]] {
      bool special = false;
      if (!scanStringContent(s, i, escaped, special)) return false;
      verbatim = !escaped && !special;
    }
    push(Kind::kString, start, i - start, verbatim, escaped);
    cur.verbatim &= verbatim;
    ++i;
    return true;
  };
  // An object key at p[i] and the colon behind it.
  auto scanKey = [&](size_t& i) QUARN_INLINE -> Error {
    // The expected byte is looked at first: most texts have no white space.
    if (i >= n || p[i] != '"') {
      if (skipSpace(p, i, n)) cur.verbatim = false;
      if (i >= n || p[i] != '"') return fail(i);
    }
    const size_t start = i + 1;
    if (!scanString(i)) return fail(i);
    const size_t len = i - 1 - start;
    if (cur.hasKey && !textLess(p + cur.lastKeyPos, cur.lastKeyLen, p + start, len)) cur.verbatim = false;
    cur.hasKey = true;
    cur.lastKeyPos = static_cast<uint32_t>(start);
    cur.lastKeyLen = static_cast<uint32_t>(len);
    if (i >= n || p[i] != ':') {
      if (skipSpace(p, i, n)) cur.verbatim = false;
      if (i >= n || p[i] != ':') return fail(i);
    }
    ++i;
    return {};
  };
  // A number at p[i], pushed as a node. Integers that fit 64 bits (unsigned
  // when not negative) are kInteger; the rest kFloat, verbatim when the
  // float writer gives back the token itself: plain notation, no trailing
  // zero in the fraction, at most 15 significant digits (so the shortest
  // digits that read back as the double are these) and not below 1e-6
  // (written with an exponent).
  auto scanNumber = [&](size_t& i) QUARN_INLINE -> Error {
    const size_t start = i;
    const bool negative = p[i] == '-';
    if (negative) ++i;
    const size_t intStart = i;
    if (i < n && p[i] == '0') {
      ++i;
    } else if (i < n && isDigit(p[i])) {
      i = skipDigits(p, i, n);
    } else {
      return fail(i);
    }
    const size_t intDigits = i - intStart;
    size_t fracStart = 0, fracDigits = 0;
    bool exponent = false;
    if (i < n && p[i] == '.') {
      ++i;
      if (i >= n || !isDigit(p[i])) return fail(i);
      fracStart = i;
      i = skipDigits(p, i, n);
      fracDigits = i - fracStart;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      ++i;
      if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
      if (i >= n || !isDigit(p[i])) return fail(i);
      i = skipDigits(p, i, n);
      exponent = true;
    }
    const size_t len = i - start;
    if (fracDigits == 0 && !exponent) {
      // Fewer than 19 digits always fit; the rest against the limits.
      const std::string_view digits = s.substr(intStart, intDigits);
      const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
      if (intDigits < limit.size() || (intDigits == limit.size() && digits <= limit)) {
        // The reader keeps -0 as the integer 0.
        const bool minusZero = negative && p[intStart] == '0';
        push(Kind::kInteger, start, len, !minusZero, false);
        cur.verbatim &= !minusZero;
        return {};
      }
    }
    // Only an exponent or some 300 digits can leave the double range.
    if ((exponent || len > 300) && !std::isfinite(tokenDouble(s.substr(start, len)))) {
      return Error("invalid JSON: number out of range");
    }
    bool verbatim = false;
    if (fracDigits > 0 && !exponent && p[i - 1] != '0') {
      size_t significant = intDigits + fracDigits, leadingZeros = 0;
      if (p[intStart] == '0') {
        while (p[fracStart + leadingZeros] == '0') ++leadingZeros;
        significant = fracDigits - leadingZeros;
      }
      verbatim = significant <= 15 && leadingZeros <= 5;
    }
    push(Kind::kFloat, start, len, verbatim, false);
    cur.verbatim &= verbatim;
    return {};
  };
  // The container in cur closed by the bracket before i: its whole text,
  // and what its parent learns of it.
  auto close = [&](size_t i) QUARN_INLINE {
    Node& nd = nodes[cur.node];
    nd.end = static_cast<uint32_t>(count);
    nd.len = static_cast<uint32_t>(i - nd.pos);
    nd.height = cur.childHeight == UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(cur.childHeight + 1);
    nd.verbatim = cur.verbatim && nd.height <= kMaxJSONWriteDepth;
    const uint16_t height = nd.height;
    const bool verbatim = nd.verbatim;
    cur = open_.back();
    open_.pop_back();
    cur.childHeight = std::max(cur.childHeight, height);
    cur.verbatim &= verbatim;
  };

  size_t i = 0;
  if (n > 0 && static_cast<unsigned char>(p[0]) == 0xEF) {
    if (n < 3 || static_cast<unsigned char>(p[1]) != 0xBB || static_cast<unsigned char>(p[2]) != 0xBF) return fail(0);
    i = 3;
  }
  for (;;) {
    // A value.
    if (i >= n) return fail(i);
    if (static_cast<unsigned char>(p[i]) <= ' ') {
      if (skipSpace(p, i, n)) cur.verbatim = false;
      if (i >= n) return fail(i);
    }
    const char c = p[i];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      // This node and those up to the next container.
      if (nodeRoom_ - count < (n - i) / 2 + 3) [[unlikely]] nodes = growNodes(count, count + (n - i) / 2 + 3);
      push(object ? Kind::kObject : Kind::kArray, i, 1, true, false);
      const Open outer = cur;
      open_.push_back(outer);
      cur = Open{static_cast<uint32_t>(count - 1), 0, 0, 0, true, object, false};
      ++i;
      if (skipSpace(p, i, n)) cur.verbatim = false;
      if (i < n && p[i] == (object ? '}' : ']')) {
        ++i;
        close(i);
      } else {
        if (object) {
          if (Error e = scanKey(i); !e.ok()) return e;
        }
        continue;
      }
    } else if (c == '"') {
      if (!scanString(i)) return fail(i);
    } else if (c == '-' || isDigit(c)) {
      if (Error e = scanNumber(i); !e.ok()) return e;
    } else {
      static constexpr std::string_view kLiterals[] = {"null", "false", "true"};
      static constexpr Kind kKinds[] = {Kind::kNull, Kind::kFalse, Kind::kTrue};
      const size_t k = c == 'n' ? 0 : c == 'f' ? 1 : c == 't' ? 2 : 3;
      if (k == 3 || s.substr(i, kLiterals[k].size()) != kLiterals[k]) return fail(i);
      push(kKinds[k], i, kLiterals[k].size(), true, false);
      i += kLiterals[k].size();
    }
    // Behind a complete value: the end of the text, or a comma or the close
    // of the innermost container.
    for (;;) {
      if (open_.empty()) {
        skipSpace(p, i, n);
        // A NUL byte ends the text the way the reader of ParseJSON reads it.
        if (i < n && p[i] != '\0') return fail(i);
        nodeCount_ = count;
        return {};
      }
      if (i >= n) return fail(i);
      if (static_cast<unsigned char>(p[i]) <= ' ') {
        if (skipSpace(p, i, n)) cur.verbatim = false;
        if (i >= n) return fail(i);
      }
      if (p[i] == ',') {
        ++i;
        if (cur.object) {
          if (Error e = scanKey(i); !e.ok()) return e;
        }
        break;
      }
      if (p[i] != (cur.object ? '}' : ']')) return fail(i);
      ++i;
      close(i);
    }
  }
}

JSONTape::Node* JSONTape::growNodes(size_t count, size_t need) {
  const size_t room = std::max(2 * nodeRoom_, need);
  auto grown = std::make_unique_for_overwrite<Node[]>(room);
  if (count > 0) std::memcpy(grown.get(), nodes_.get(), count * sizeof(Node));
  nodes_ = std::move(grown);
  nodeRoom_ = room;
  return nodes_.get();
}

bool JSONTape::stringEquals(size_t node, std::string_view s) const {
  const Node& nd = nodes_[node];
  if (nd.owned) return owned_[nd.pos] == s;
  if (!nd.escaped) return text(nd) == s;
  decoded_.clear();
  decodeEscapes(decoded_, text(nd));
  return decoded_ == s;
}

size_t JSONTape::FindMember(size_t obj, std::string_view key) const {
  if (nodes_[obj].kind != Kind::kObject) return npos;
  size_t found = npos;
  for (size_t k = obj + 1; k < nodes_[obj].end; k = nodes_[k + 1].end) {
    if (stringEquals(k, key)) found = k + 1;
  }
  return found;
}

void JSONTape::AppendString(std::string& out, size_t node) const {
  const Node& nd = nodes_[node];
  if (nd.owned) {
    out += owned_[nd.pos];
  } else if (nd.escaped) {
    decodeEscapes(out, text(nd));
  } else {
    out += text(nd);
  }
}

double JSONTape::Number(size_t node) const { return tokenDouble(text(nodes_[node])); }

void JSONTape::SetString(size_t node, std::string value) {
  // The containers around the node no longer stand as their text: walk
  // down from the root to it.
  for (size_t k = 0; k < node;) {
    nodes_[k].verbatim = false;
    size_t child = k + 1;
    while (nodes_[child].end <= node) child = nodes_[child].end;
    k = child;
  }
  Node& nd = nodes_[node];
  nd.kind = Kind::kString;
  nd.owned = true;
  nd.escaped = false;
  nd.verbatim = false;
  nd.pos = static_cast<uint32_t>(owned_.size());
  owned_.push_back(std::move(value));
}

Error JSONTape::AppendSortedCompact(std::string& out, size_t node) const {
  members_.clear();
  return appendSorted(out, node, 0);
}

Error JSONTape::appendSorted(std::string& out, size_t node, size_t depth) const {
  const Node& nd = nodes_[node];
  switch (nd.kind) {
    case Kind::kNull: out += "null"; return {};
    case Kind::kFalse: out += "false"; return {};
    case Kind::kTrue: out += "true"; return {};
    case Kind::kInteger: {
      // The digits as read; the reader keeps -0 as the integer 0.
      const std::string_view tok = text(nd);
      out += tok == "-0" ? std::string_view("0") : tok;
      return {};
    }
    case Kind::kFloat: {
      const std::string_view tok = text(nd);
      if (nd.verbatim) {
        out += tok;
      } else {
        AppendJSONFloat(out, Number(node));
      }
      return {};
    }
    case Kind::kString:
      if (nd.verbatim) {
        out.push_back('"');
        out += text(nd);
        out.push_back('"');
      } else if (nd.owned) {
        AppendCompactJSONString(out, owned_[nd.pos]);
      } else if (nd.escaped) {
        decoded_.clear();
        decodeEscapes(decoded_, text(nd));
        AppendCompactJSONString(out, decoded_);
      } else {
        AppendCompactJSONString(out, text(nd));
      }
      return {};
    case Kind::kArray: {
      if (nd.verbatim && depth + nd.height <= kMaxJSONWriteDepth) {
        out += text(nd);
        return {};
      }
      if (depth >= kMaxJSONWriteDepth) return Error("json: nesting deeper than " + std::to_string(kMaxJSONWriteDepth));
      out.push_back('[');
      for (size_t k = node + 1; k < nd.end; k = nodes_[k].end) {
        if (k != node + 1) out.push_back(',');
        if (Error e = appendSorted(out, k, depth + 1); !e.ok()) return e;
      }
      out.push_back(']');
      return {};
    }
    case Kind::kObject: return appendObject(out, node, depth);
  }
  return Error("json: unsupported value");
}

Error JSONTape::appendObject(std::string& out, size_t node, size_t depth) const {
  const Node& nd = nodes_[node];
  // Sorted, compact and holding only verbatim values: the text itself.
  if (nd.verbatim && depth + nd.height <= kMaxJSONWriteDepth) {
    out += text(nd);
    return {};
  }
  if (depth >= kMaxJSONWriteDepth) return Error("json: nesting deeper than " + std::to_string(kMaxJSONWriteDepth));
  // This object's members go at the end of the shared list and are taken
  // off again when it is written; nested objects use the room behind them.
  const size_t first = members_.size();
  std::vector<std::string> keys;  // decoded keys that hold escapes
  size_t escapedKeys = 0;
  for (size_t k = node + 1; k < nd.end; k = nodes_[k + 1].end) escapedKeys += nodes_[k].escaped;
  keys.reserve(escapedKeys);
  bool ascending = true;
  for (size_t k = node + 1; k < nd.end; k = nodes_[k + 1].end) {
    std::string_view key = text(nodes_[k]);
    if (nodes_[k].escaped) {
      decodeEscapes(keys.emplace_back(), key);
      key = keys.back();
    }
    if (members_.size() > first && !(members_.back().key < key)) ascending = false;
    members_.push_back(Member{key, static_cast<uint32_t>(k + 1), nodes_[k].verbatim});
  }
  size_t last = members_.size();
  if (!ascending) {
    // Sorted by key; of equal keys the last in the text stays.
    const auto begin = members_.begin() + static_cast<ptrdiff_t>(first);
    std::stable_sort(begin, members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    size_t w = first;
    for (size_t r = first; r < members_.size(); ++r) {
      if (r + 1 < members_.size() && members_[r + 1].key == members_[r].key) continue;
      members_[w++] = members_[r];
    }
    last = w;
  }
  out.push_back('{');
  for (size_t m = first; m < last; ++m) {
    if (m != first) out.push_back(',');
    const Member member = members_[m];  // the list grows below
    if (member.verbatim) {
      out.push_back('"');
      out += member.key;
      out.push_back('"');
    } else {
      AppendCompactJSONString(out, member.key);
    }
    out.push_back(':');
    if (Error e = appendSorted(out, member.value, depth + 1); !e.ok()) return e;
  }
  out.push_back('}');
  members_.resize(first);
  return {};
}

#undef QUARN_INLINE

}  // namespace quarn::base
