#include "internal/base/json_tape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first position at or after i (below n) whose byte fails keep, or n.
// A loop over plain locals: the scanners' captured text is read through
// memory on every byte otherwise.
template <typename Keep>
size_t skipWhile(const char* s, size_t i, size_t n, Keep keep) {
  while (i < n && keep(s[i])) ++i;
  return i;
}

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

// Whether an integer token (optional "-", then digits without a leading
// zero) fits the 64-bit integer the reader keeps: unsigned when not negative.
bool integerFits(std::string_view tok) {
  const bool negative = tok.front() == '-';
  const std::string_view digits = negative ? tok.substr(1) : tok;
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// Whether the float writer gives back the token itself: plain notation
// ("-"? integer part "." fraction without a trailing zero), at most 15
// significant digits (so the shortest digits that read back as the double
// are these digits) and not below 1e-6 (written with an exponent).
bool floatTokenIsItsText(std::string_view tok) {
  size_t i = tok.front() == '-' ? 1 : 0;
  const size_t dot = tok.find('.', i);
  if (dot == std::string_view::npos || tok.back() == '0') return false;
  size_t significant = 0;
  size_t leadingZeros = 0;  // of the fraction, for an integer part 0
  const bool zeroInteger = tok[i] == '0';
  if (!zeroInteger) significant = dot - i;
  for (size_t k = dot + 1; k < tok.size(); ++k) {
    if (!isDigit(tok[k])) return false;  // an exponent
    if (zeroInteger && significant == 0 && tok[k] == '0') {
      ++leadingZeros;
    } else {
      ++significant;
    }
  }
  return significant <= 15 && leadingZeros <= 5;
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

}  // namespace

Error JSONTape::Parse(std::string_view in) {
  nodes_.clear();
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
  const size_t n = s.size();
  // Documents hold about a node per 4 to 8 bytes; a reused tape keeps its room.
  nodes_.reserve(n / 4 + 8);
  auto fail = [](size_t at) { return Error("invalid JSON at byte " + std::to_string(at + 1)); };
  // The containers not closed yet. A container stays verbatim while it
  // holds no white space, only verbatim values and, for an object, keys in
  // strictly ascending order (the writer's order, with no key twice).
  struct Open {
    uint32_t node;
    uint32_t lastKey;  // the node of the previous key; 0 before the first
    uint16_t childHeight;
    bool verbatim;
  };
  std::vector<Open> open;
  auto skipSpace = [&](size_t& i) {
    const size_t from = i;
    i = skipWhile(s.data(), i, n, isSpace);
    if (i != from && !open.empty()) open.back().verbatim = false;
  };
  auto push = [&](Kind k, size_t pos, size_t len, bool verbatim, bool escaped = false) {
    const auto at = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(
        Node{k, escaped, false, verbatim, static_cast<uint32_t>(pos), static_cast<uint32_t>(len), at + 1, 0});
    if (!verbatim && !open.empty()) open.back().verbatim = false;
  };
  // A string token at s[i] ('"'), pushed as a node; i ends behind it.
  auto scanString = [&](size_t& i) -> bool {
    const size_t start = ++i;
    bool escaped = false, special = false;
    for (;;) {
      i = skipWhile(s.data(), i, n, [](char c) { return !kStringStops[static_cast<unsigned char>(c)]; });
      if (i >= n || static_cast<unsigned char>(s[i]) < 0x20) return false;
      if (s[i] == '"') break;
      if (s[i] != '\\') {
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
    push(Kind::kString, start, i - start, !escaped && !special, escaped);
    ++i;
    return true;
  };
  // A number token at s[i], pushed as a node.
  auto scanNumber = [&](size_t& i) -> Error {
    const size_t start = i;
    if (s[i] == '-') ++i;
    if (i < n && s[i] == '0') {
      ++i;
    } else if (i < n && isDigit(s[i])) {
      i = skipWhile(s.data(), i, n, isDigit);
    } else {
      return fail(i);
    }
    bool fraction = false, exponent = false;
    if (i < n && s[i] == '.') {
      ++i;
      if (i >= n || !isDigit(s[i])) return fail(i);
      i = skipWhile(s.data(), i, n, isDigit);
      fraction = true;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n || !isDigit(s[i])) return fail(i);
      i = skipWhile(s.data(), i, n, isDigit);
      exponent = true;
    }
    const std::string_view tok = s.substr(start, i - start);
    if (!fraction && !exponent && integerFits(tok)) {
      push(Kind::kInteger, start, tok.size(), tok != "-0");
      return {};
    }
    // Only an exponent or some 300 digits can leave the double range.
    if ((exponent || tok.size() > 300) && !std::isfinite(tokenDouble(tok))) {
      return Error("invalid JSON: number out of range");
    }
    push(Kind::kFloat, start, tok.size(), floatTokenIsItsText(tok));
    return {};
  };
  // An object key at s[i] and the colon behind it.
  auto scanKey = [&](size_t& i) -> Error {
    skipSpace(i);
    if (i >= n || s[i] != '"' || !scanString(i)) return fail(i);
    Open& top = open.back();
    const auto key = static_cast<uint32_t>(nodes_.size() - 1);
    if (top.lastKey != 0 && !(text(nodes_[top.lastKey]) < text(nodes_[key]))) top.verbatim = false;
    top.lastKey = key;
    skipSpace(i);
    if (i >= n || s[i] != ':') return fail(i);
    ++i;
    return {};
  };

  size_t i = 0;
  if (n > 0 && static_cast<unsigned char>(s[0]) == 0xEF) {
    if (n < 3 || static_cast<unsigned char>(s[1]) != 0xBB || static_cast<unsigned char>(s[2]) != 0xBF) return fail(0);
    i = 3;
  }
  // A closed container: its whole text, and what its parent learns of it.
  auto close = [&](size_t after) {
    const Open o = open.back();
    open.pop_back();
    Node& nd = nodes_[o.node];
    nd.end = static_cast<uint32_t>(nodes_.size());
    nd.len = static_cast<uint32_t>(after - nd.pos);
    nd.height = o.childHeight == UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(o.childHeight + 1);
    nd.verbatim = o.verbatim && nd.height <= kMaxJSONWriteDepth;
    if (!open.empty()) {
      Open& parent = open.back();
      parent.childHeight = std::max(parent.childHeight, nd.height);
      if (!nd.verbatim) parent.verbatim = false;
    }
  };
  for (;;) {
    // A value.
    skipSpace(i);
    if (i >= n) return fail(i);
    const char c = s[i];
    bool closed = false;  // the value is complete
    if (c == '{' || c == '[') {
      push(c == '{' ? Kind::kObject : Kind::kArray, i, 1, true);
      open.push_back(Open{static_cast<uint32_t>(nodes_.size() - 1), 0, 0, true});
      ++i;
      skipSpace(i);
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        close(i);
        closed = true;
      } else if (c == '{') {
        if (Error e = scanKey(i); !e.ok()) return e;
      }
    } else if (c == '"') {
      if (!scanString(i)) return fail(i);
      closed = true;
    } else if (c == '-' || isDigit(c)) {
      if (Error e = scanNumber(i); !e.ok()) return e;
      closed = true;
    } else {
      static constexpr std::string_view kLiterals[] = {"null", "false", "true"};
      static constexpr Kind kKinds[] = {Kind::kNull, Kind::kFalse, Kind::kTrue};
      size_t k = 0;
      while (k < 3 && kLiterals[k][0] != c) ++k;
      if (k == 3 || s.substr(i, kLiterals[k].size()) != kLiterals[k]) return fail(i);
      push(kKinds[k], i, kLiterals[k].size(), true);
      i += kLiterals[k].size();
      closed = true;
    }
    if (!closed) continue;
    // Behind a complete value: the end of the text, or a comma or the close
    // of the innermost container.
    for (;;) {
      skipSpace(i);
      if (open.empty()) {
        // A NUL byte ends the text the way the reader of ParseJSON reads it.
        if (i < n && s[i] != '\0') return fail(i);
        return {};
      }
      if (i >= n) return fail(i);
      const Node& top = nodes_[open.back().node];
      if (s[i] == ',') {
        ++i;
        if (top.kind == Kind::kObject) {
          if (Error e = scanKey(i); !e.ok()) return e;
        }
        break;
      }
      if (s[i] != (top.kind == Kind::kObject ? '}' : ']')) return fail(i);
      ++i;
      close(i);
    }
  }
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
      if (floatTokenIsItsText(tok)) {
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

}  // namespace quarn::base
