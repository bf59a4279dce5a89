#include "internal/base/url.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/quote.h"
#include "internal/base/stop_scan.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

// Whether s[i] ("%") starts a valid escape: two hex digits follow.
bool validEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0;
}

Error escapeError(std::string_view s, size_t i) {
  return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
}

// The error of the first "%" in s that does not start a valid escape.
Error checkEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (!validEscapeAt(s, i)) return escapeError(s, i);
  }
  return {};
}

// Copies the plain run of s from i on (up to the first "%" or the end) to o,
// "+" as a blank when plusIsSpace; returns its length. Sixteen bytes a step:
// a block is stored whole, also past a "%" it holds, so o needs room for
// s.size() - i bytes (what the caller has: the text never grows).
size_t copyPlainRun(char* o, std::string_view s, size_t i, bool plusIsSpace) {
  const size_t from = i;
#if defined(__SSE2__)
  const __m128i percent = _mm_set1_epi8('%'), plus = _mm_set1_epi8('+'), blank = _mm_set1_epi8(' ');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int stops = _mm_movemask_epi8(_mm_cmpeq_epi8(v, percent));
    if (plusIsSpace) {
      const __m128i isPlus = _mm_cmpeq_epi8(v, plus);
      v = _mm_or_si128(_mm_andnot_si128(isPlus, v), _mm_and_si128(isPlus, blank));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (i - from)), v);
    if (stops != 0) return i - from + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
  }
#endif
  for (; i < s.size() && s[i] != '%'; ++i) o[i - from] = s[i] == '+' && plusIsSpace ? ' ' : s[i];
  return i - from;
}

// The unescaped text is never longer than s: it is written in place. Bytes
// are taken one at a time next to escapes; once a plain run is 8 bytes long,
// the rest of it is copied a block at a time, so escape-dense texts cost what
// a byte loop costs and long plain runs (most form bodies) far less. On an
// error, out keeps what was written before the bad escape.
Error appendUnescape(std::string& out, std::string_view s, bool plusIsSpace) {
  constexpr size_t kBytesBeforeBlocks = 8;
  const size_t start = out.size();
  out.resize(start + s.size());
  char* const begin = out.data() + start;
  char* o = begin;
  size_t plain = 0;  // plain bytes since the last escape
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (!validEscapeAt(s, i)) {
        out.resize(start + static_cast<size_t>(o - begin));
        return escapeError(s, i);
      }
      *o++ = static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 3;
      plain = 0;
      continue;
    }
    *o++ = c == '+' && plusIsSpace ? ' ' : c;
    ++i;
    if (++plain == kBytesBeforeBlocks) {
      const size_t run = copyPlainRun(o, s, i, plusIsSpace);
      o += run;
      i += run;
      plain = 0;
    }
  }
  out.resize(start + static_cast<size_t>(o - begin));
  return {};
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (Error e = appendUnescape(out, s, plusIsSpace); !e.ok()) return e;
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Error AppendQueryUnescape(std::string& out, std::string_view s) { return appendUnescape(out, s, true); }

namespace {

// The bytes a query keeps as they are: letters, digits, "-", "_", "." and "~".
constexpr auto kQueryPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  }
  return t;
}();

// Writes byte c escaped at p; returns the end.
char* escapeByte(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (kQueryPlain[c]) {
    *p++ = static_cast<char>(c);
  } else if (c == ' ') {
    *p++ = '+';
  } else {
    *p++ = '%';
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  return p;
}

}  // namespace

void AppendQueryEscape(std::string& out, std::string_view s) {
  // Written in place into room for the longest result, then cut to size.
  const size_t at = out.size();
  out.resize(at + 3 * s.size());
  char* p = out.data() + at;
  for (unsigned char c : s) p = escapeByte(p, c);
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendQueryReescape(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + 3 * s.size());
  char* p = out.data() + at;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%' && validEscapeAt(s, i)) {
      p = escapeByte(p, static_cast<unsigned char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      // "+" is a blank, written back as "+".
      p = escapeByte(p, c == '+' ? ' ' : c);
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscape(out, s);
  return out;
}

namespace {

// Bit k set where s[k] (k < 64) is a byte SplitQuery stops at: any but
// those that re-escaping keeps as they are.
uint64_t stopBits64(const char* s) {
#if defined(__SSE2__)
  // Plain bytes by range: letters (folded to lower case), digits, "-" and
  // "." side by side, and "_" and "~" one by one. A range test is a
  // shift into the bottom of the signed range and one comparison.
  const __m128i fold = _mm_set1_epi8(0x20), toLetters = _mm_set1_epi8(static_cast<char>(128 - 'a')),
                letters = _mm_set1_epi8(static_cast<char>(-128 + 26)),
                toDigits = _mm_set1_epi8(static_cast<char>(128 - '0')), digits = _mm_set1_epi8(static_cast<char>(-128 + 10)),
                toDashDot = _mm_set1_epi8(static_cast<char>(128 - '-')), dashDot = _mm_set1_epi8(static_cast<char>(-128 + 2)),
                underscore = _mm_set1_epi8('_'), tilde = _mm_set1_epi8('~');
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    __m128i plain = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(v, fold), toLetters), letters);
    plain = _mm_or_si128(plain, _mm_cmplt_epi8(_mm_add_epi8(v, toDigits), digits));
    plain = _mm_or_si128(plain, _mm_cmplt_epi8(_mm_add_epi8(v, toDashDot), dashDot));
    plain = _mm_or_si128(plain, _mm_or_si128(_mm_cmpeq_epi8(v, underscore), _mm_cmpeq_epi8(v, tilde)));
    bits |= static_cast<uint64_t>(~_mm_movemask_epi8(plain) & 0xFFFF) << (16 * k);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (int k = 0; k < 64; ++k) bits |= static_cast<uint64_t>(!kQueryPlain[static_cast<unsigned char>(s[k])]) << k;
  return bits;
#endif
}

}  // namespace

RawQueryPairs SplitQuery(std::string_view query) {
  // One pass over the bytes; plain bytes are skipped a block at a time, so
  // that a pair's canonical form is known without a second look.
  RawQueryPairs r;
  const size_t n = query.size();
  // Forms hold a pair per 16 to 32 bytes; room for most of them at once.
  r.pairs.reserve(n / 16 + 1);
  StopScanner<stopBits64, '&'> stops(query);
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    size_t eq = std::string_view::npos;
    bool semicolon = false, badEscape = false, canonical = true, keyEscaped = false;
    for (;;) {
      i = stops.next(i);
      if (i == n) break;
      const char c = query[i];
      if (c == '&') break;
      if (c == '+') {
        // A blank, written back as "+".
        keyEscaped |= eq == std::string_view::npos;
      } else if (c == '=') {
        if (eq == std::string_view::npos) {
          eq = i;
        } else {
          canonical = false;  // written back as %3D
        }
      } else if (c == ';') {
        semicolon = true;
      } else if (c == '%') {
        keyEscaped |= eq == std::string_view::npos;
        if (!validEscapeAt(query, i)) {
          badEscape = true;
        } else {
          // Kept only when re-escaping writes the same three bytes: upper-case
          // digits of a byte that is neither plain nor a blank.
          const unsigned char b = static_cast<unsigned char>(HexDigitValue(query[i + 1]) * 16 +
                                                             HexDigitValue(query[i + 2]));
          if (kQueryPlain[b] || b == ' ' || query[i + 1] >= 'a' || query[i + 2] >= 'a') {
            canonical = false;
          }
          i += 2;
        }
      } else {
        canonical = false;
      }
      ++i;
    }
    const size_t end = i;
    if (i < n) ++i;  // the "&"
    if (semicolon) {
      if (r.error.ok()) r.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (end == start) continue;
    const char* const p = query.data();
    const std::string_view k(p + start, (eq == std::string_view::npos ? end : eq) - start);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : std::string_view(p + eq + 1, end - eq - 1);
    if (badEscape) {
      Error bad = checkEscapes(k);
      if (bad.ok()) bad = checkEscapes(v);
      if (r.error.ok()) r.error = std::move(bad);
      continue;
    }
    r.pairs.push_back({k, v, canonical && eq != std::string_view::npos, keyEscaped});
  }
  return r;
}

QueryPairs ParseQuery(std::string_view query) {
  RawQueryPairs raw = SplitQuery(query);
  QueryPairs r;
  r.error = std::move(raw.error);
  r.pairs.reserve(raw.pairs.size());
  for (const RawQueryPair& p : raw.pairs) {
    // The escapes are known to be valid.
    auto& [key, value] = r.pairs.emplace_back();
    (void)appendUnescape(key, p.key, true);
    (void)appendUnescape(value, p.value, true);
  }
  return r;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    AppendQueryEscape(out, k);
    out.push_back('=');
    AppendQueryEscape(out, v);
  }
  return out;
}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A port part ":digits" (or ":" alone) is valid; anything else is not.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Error parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validPort(colonPort)) return Error("invalid port " + Quote(colonPort) + " after host");
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view colonPort = host.substr(colon);
      if (!validPort(colonPort)) return Error("invalid port " + Quote(colonPort) + " after host");
    }
    for (char c : host) {
      // Characters a host name or address can never hold.
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`' || c == '[' || c == ']') {
        return Error("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
      }
    }
  }
  out.assign(host);
  return {};
}

}  // namespace

std::string_view URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

std::string_view URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    from = close + 1;
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  if (from == 0) colon = h.rfind(':');
  return h.substr(colon + 1);
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string_view why) { return Error("parse " + Quote(raw) + ": " + std::string(why)); };
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.opaque.assign(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference must not look like "a:b" in its first segment.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user.assign(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    Error e = parseHost(authority, u.host);
    if (!e.ok()) return fail(e.message());
  }
  u.path.assign(rest);
  return u;
}

std::string RedactedURL(std::string_view url) {
  std::string out;
  size_t from = 0;  // what is copied to out so far
  size_t scheme = url.find("://");
  while (scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    // The authority ends at the path, query or fragment, and (in a message
    // that cites the address) at a blank or a quote.
    const size_t end = std::min(url.find_first_of("/?# \t\"'<>", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    const size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out += url.substr(from, start + colon + 1 - from);
      out += "xxxxx";
      from = start + at;
    }
    scheme = url.find("://", end);
  }
  out += url.substr(from);
  return out;
}

}  // namespace quarn::base
