#include "internal/base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::base {

namespace {
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
}  // namespace

DecodedRune DecodeLastRune(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return {kReplacementChar, 0};
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  if (start + static_cast<size_t>(d.size) != end) return {kReplacementChar, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // One append of the encoded bytes instead of one push per byte.
  char b[4];
  size_t n;
  if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

size_t ASCIIPrefixLength(std::string_view s) {
  size_t i = 0;
  // Thirty-two bytes at a time while all are ASCII (most texts are); the
  // first other byte is then found eight bytes at a time.
  while (i + 32 <= s.size()) {
    uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
    i += 32;
  }
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (uint64_t high = w & 0x8080808080808080ull) return i + static_cast<size_t>(__builtin_ctzll(high) / 8);
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

namespace {

// The length of the valid sequence at p[0] (non-ASCII), or 0 when p[0] is an
// invalid byte. The two- and three-byte forms without exceptions are decided
// here; the others as DecodeRune decides them.
inline size_t validSequenceAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char c = p[0];
  // A continuation byte, an overlong lead or a lead past U+10FFFF starts no
  // sequence: the bytes of most invalid text.
  if (c < 0xC2 || c > 0xF4) return 0;
  if (c <= 0xDF) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE1 && c <= 0xEF && c != 0xED)
    return n >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  DecodedRune d = DecodeRune(s, i);
  return d.rune == kReplacementChar && d.size == 1 ? 0 : static_cast<size_t>(d.size);
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i += ASCIIPrefixLength(s.substr(i));
      continue;
    }
    const size_t w = validSequenceAt(s, i);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

namespace {

// A byte that starts no valid sequence whatever follows it: a continuation
// byte, an overlong lead, a lead past U+10FFFF. Most bytes of invalid text
// are such bytes, and they come in runs.
inline bool loneByte(unsigned char c) { return (c >= 0x80 && c < 0xC2) || c > 0xF4; }

// Whether p[i], not ASCII, is invalid at a glance: a lone byte, or a lead
// that no continuation byte follows. The other leads need validSequenceAt.
inline bool invalidAtAGlance(const unsigned char* p, size_t i, size_t n) {
  return loneByte(p[i]) || i + 1 == n || (p[i + 1] & 0xC0) != 0x80;
}

// How many bytes from p[i] on are, each, not ASCII and invalid at a glance.
// Every one of them is replaced on its own, so each is where the next code
// point starts: a walk at a code point boundary may take the whole run.
// Sixteen bytes a step where the processor has SSE2 (signed compares: the
// bytes from 0x80 on are the negative ones).
inline size_t invalidRunLength(const unsigned char* p, size_t i, size_t n) {
  size_t j = i;
#if defined(__SSE2__)
  const __m128i contBits = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i contValue = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i firstLead = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i lastLead = _mm_set1_epi8(static_cast<char>(0xF4));
  while (j + 17 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
    const __m128i lone = _mm_or_si128(_mm_cmplt_epi8(v, firstLead), _mm_cmpgt_epi8(v, lastLead));
    const __m128i nextCont = _mm_cmpeq_epi8(_mm_and_si128(next, contBits), contValue);
    const auto nonASCII = static_cast<unsigned>(_mm_movemask_epi8(v));
    const auto loneBytes = static_cast<unsigned>(_mm_movemask_epi8(lone));
    const auto followed = static_cast<unsigned>(_mm_movemask_epi8(nextCont));
    const unsigned invalid = nonASCII & (loneBytes | ~followed) & 0xFFFF;
    if (invalid != 0xFFFF) return j - i + static_cast<size_t>(__builtin_ctz(~invalid));
    j += 16;
  }
#endif
  while (j < n && p[j] >= 0x80 && invalidAtAGlance(p, j, n)) ++j;
  return j - i;
}

// U+FFFD sixteen times: a run of replacements is written from it in blocks.
constexpr char kReplacements[] =
    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
constexpr size_t kReplacementsRunes = 16;

// Writes `count` U+FFFD at o; returns the end.
inline char* writeReplacements(char* o, size_t count) {
  for (; count >= kReplacementsRunes; count -= kReplacementsRunes, o += 3 * kReplacementsRunes)
    std::memcpy(o, kReplacements, 3 * kReplacementsRunes);
  std::memcpy(o, kReplacements, 3 * count);
  return o + 3 * count;
}

// The second walk of SanitizeUTF8, from the first invalid byte: `o` has room
// for the result.
template <bool kPositions>
void writeSanitized(std::string_view s, size_t i, char* const begin, char* o, std::vector<size_t>* replacedAt) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      const size_t run = ASCIIPrefixLength(s.substr(i));
      std::memcpy(o, s.data() + i, run);
      o += run;
      i += run;
      continue;
    }
    size_t bad = 0;
    if (invalidAtAGlance(p, i, n)) {
      bad = invalidRunLength(p, i, n);
    } else if (const size_t w = validSequenceAt(s, i); w > 0) {
      std::memcpy(o, s.data() + i, w);
      o += w;
      i += w;
      continue;
    } else {
      bad = 1;
    }
    if constexpr (kPositions) {
      for (size_t k = 0; k < bad; ++k) replacedAt->push_back(static_cast<size_t>(o - begin) + 3 * k);
    }
    o = writeReplacements(o, bad);
    i += bad;
  }
}

}  // namespace

std::string SanitizeUTF8(std::string_view s, std::vector<size_t>* replacedAt) {
  // Two walks: one counts the invalid bytes, so that the second writes the
  // result in place; one append per replacement costs more than both. The
  // first also finds where the first invalid byte is: the bytes before it
  // are copied at once.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t invalid = 0;
  size_t firstInvalid = n;
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      i += ASCIIPrefixLength(s.substr(i));
      continue;
    }
    size_t bad = 0;
    if (invalidAtAGlance(p, i, n)) {
      bad = invalidRunLength(p, i, n);
    } else if (const size_t w = validSequenceAt(s, i); w > 0) {
      i += w;
      continue;
    } else {
      bad = 1;
    }
    if (invalid == 0) firstInvalid = i;
    invalid += bad;
    i += bad;
  }
  std::string out(n + 2 * invalid, '\0');
  char* const begin = out.data();
  if (firstInvalid > 0) std::memcpy(begin, s.data(), firstInvalid);
  if (invalid == 0) return out;
  if (replacedAt != nullptr) {
    const size_t need = replacedAt->size() + invalid;
    if (replacedAt->capacity() < need) replacedAt->reserve(std::max(need, 2 * replacedAt->capacity()));
    writeSanitized<true>(s, firstInvalid, begin, begin + firstInvalid, replacedAt);
  } else {
    writeSanitized<false>(s, firstInvalid, begin, begin + firstInvalid, nullptr);
  }
  return out;
}

std::string SanitizeUTF8(std::string&& s) {
  if (IsValidUTF8(s)) return std::move(s);
  return SanitizeUTF8(std::string_view(s));
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts start and end with an ASCII byte that is no space: each decodes
  // as itself, so there is nothing to trim.
  auto keptASCII = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (!s.empty() && keptASCII(static_cast<unsigned char>(s.front())) &&
      keptASCII(static_cast<unsigned char>(s.back())))
    return s;
  size_t b = 0;
  while (b < s.size()) {
    DecodedRune d = DecodeRune(s, b);
    if (!IsSpaceRune(d.rune) || (d.rune == kReplacementChar)) break;
    b += static_cast<size_t>(d.size);
  }
  size_t e = s.size();
  while (e > b) {
    DecodedRune d = DecodeLastRune(s, e);
    if (!IsSpaceRune(d.rune) || d.rune == kReplacementChar) break;
    e -= static_cast<size_t>(d.size);
  }
  return s.substr(b, e - b);
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == kReplacementChar) return r;  // caseless; the mark of every invalid byte
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r == kReplacementChar) return r;
  // U+00DF has no simple upper-case mapping; utf8proc gives U+1E9E.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

namespace {
bool isASCII(std::string_view s) { return ASCIIPrefixLength(s) == s.size(); }

void putRune(std::string& out, char32_t r) {
  if (r == kReplacementChar) {
    out.append(kReplacementUTF8);
  } else {
    AppendRune(out, r);
  }
}

// `ascii` maps one ASCII byte, `f` one code point (U+FFFD to itself); ASCII
// runs and bytes that start no sequence skip decoding.
template <class A, class F>
std::string mapRunes(std::string_view s, A ascii, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t run = ASCIIPrefixLength(s.substr(i));
    if (run > 0) {
      const size_t at = out.size();
      out.append(s.substr(i, run));
      for (size_t k = at; k < out.size(); ++k) out[k] = ascii(out[k]);
      i += run;
      if (i >= s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0xC2 || c > 0xF4) {
      putRune(out, kReplacementChar);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    putRune(out, f(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string ToLower(std::string_view s) {
  if (isASCII(s)) return ToLowerASCII(s);
  return mapRunes(s, lowerASCII, ToLowerRune);
}

bool HasLowerASCIIWord(std::string_view s, std::span<const std::string_view> words) {
  // Each byte as a word byte (ASCII, lower-cased), 1 for the lead of either
  // special form, or 0: a byte that ends a run.
  static constexpr std::array<unsigned char, 256> kByte = [] {
    std::array<unsigned char, 256> a{};
    for (int c = 0; c < 128; ++c) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') a[c] = static_cast<unsigned char>(c);
      if (c >= 'A' && c <= 'Z') a[c] = static_cast<unsigned char>(c + 32);
    }
    a[0xC4] = a[0xE2] = 1;
    return a;
  }();
  size_t longest = 0;
  for (std::string_view w : words) longest = std::max(longest, w.size());
  // The current run: its first bytes (enough for the longest word) and its
  // length.
  char run[16];
  size_t len = 0;
  // By first byte, the lengths of the words that start with it (bit L for
  // length L): most runs of most texts are ruled out by that alone.
  std::array<uint32_t, 128> lengthsByFirst{};
  for (std::string_view w : words)
    if (!w.empty() && w.size() <= sizeof run && static_cast<unsigned char>(w[0]) < 0x80)
      lengthsByFirst[static_cast<unsigned char>(w[0])] |= 1u << w.size();
  auto known = [&] {
    if (len > longest || len > sizeof run || (lengthsByFirst[static_cast<unsigned char>(run[0])] >> len & 1) == 0)
      return false;
    const std::string_view r(run, len);
    for (std::string_view w : words)
      if (w == r) return true;
    return false;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // One byte, or one special form, of the walk; true when it ends a run that
  // is one of the words.
  auto step = [&] {
    unsigned char b = kByte[p[i]];
    size_t width = 1;
    if (b == 1) {
      // A lead byte is never part of another sequence, so neither special
      // form can start inside a code point (or invalid byte) stepped over
      // byte by byte.
      if (p[i] == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {
        b = 'i';  // U+0130
        width = 2;
      } else if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
        b = 'k';  // U+212A
        width = 3;
      } else {
        b = 0;
      }
    }
    i += width;
    if (b != 0) {
      if (len < sizeof run) run[len] = static_cast<char>(b);
      ++len;
      return false;
    }
    const bool found = len > 0 && known();
    len = 0;
    return found;
  };
#if defined(__SSE2__)
  // Sixteen bytes a step: which are ASCII word bytes (signed compares; the
  // bytes from 0x80 on are negative, none of them a word byte) and which are
  // either lead; runs of word bytes are taken whole, a lead by `step`.
  const auto between = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const size_t copied = std::min(longest + 1, sizeof run);  // run bytes worth keeping
  while (i + 16 <= n) {
    const size_t base = i;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base));
    const __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC4))),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
    const __m128i word = _mm_or_si128(_mm_or_si128(between(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'),
                                                   between(v, '0', '9')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const auto wordBytes = static_cast<unsigned>(_mm_movemask_epi8(word));
    const auto leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
    size_t pos = 0;
    while (pos < 16) {
      const unsigned restWord = wordBytes >> pos, restLead = leads >> pos;
      if ((restLead & 1) != 0) {
        // A special form may reach into the next step.
        i = base + pos;
        if (step()) return true;
        pos = i - base;
        continue;
      }
      if ((restWord & 1) != 0) {
        const size_t r = static_cast<size_t>(__builtin_ctz(~restWord));  // to the run's end or the step's
        for (size_t k = 0; k < r && len + k < copied; ++k) run[len + k] = static_cast<char>(kByte[p[base + pos + k]]);
        len += r;
        pos += r;
        continue;
      }
      if (len > 0 && known()) return true;
      len = 0;
      const unsigned next = restWord | restLead;
      pos = next == 0 ? 16 : pos + static_cast<size_t>(__builtin_ctz(next));
    }
    i = base + pos;
  }
#endif
  while (i < n)
    if (step()) return true;
  return len > 0 && known();
}

std::string ToUpper(std::string_view s) {
  if (isASCII(s)) return ToUpperASCII(s);
  return mapRunes(s, upperASCII, ToUpperRune);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII pairs fold to each other only by letter case: compared bytewise
  // until the first byte that starts a longer sequence.
  size_t i = 0;
  const size_t common = std::min(a.size(), b.size());
  while (i < common) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) break;
    if (!SameByteFoldingASCII(x, y)) return false;
    ++i;
  }
  if (i == common) return a.size() == b.size();
  size_t j = i;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a, i), y = DecodeRune(b, j);
    i += static_cast<size_t>(x.size);
    j += static_cast<size_t>(y.size);
    if (x.rune == y.rune) continue;
    if (ToLowerRune(ToUpperRune(x.rune)) != ToLowerRune(ToUpperRune(y.rune)) &&
        ToLowerRune(x.rune) != ToLowerRune(y.rune) && ToUpperRune(x.rune) != ToUpperRune(y.rune))
      return false;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool ContainsFoldASCII(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > s.size()) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // A needle without letters matches only itself: the library's substring
  // search, which does not stop at every candidate first byte.
  bool anyLetter = false;
  for (char c : needle) anyLetter = anyLetter || (low(c) >= 'a' && low(c) <= 'z');
  if (!anyLetter) {
    // Most texts lack even the first byte, which memchr rules out fastest.
    const size_t at = s.find(needle[0]);
    if (at == std::string_view::npos || s.size() - at < needle.size()) return false;
    return memmem(s.data() + at, s.size() - at, needle.data(), needle.size()) != nullptr;
  }
  const char first = low(needle[0]);
  // A first byte that is no letter matches only itself: memchr finds the
  // candidates.
  const bool letter = first >= 'a' && first <= 'z';
  const size_t last = s.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    if (!letter) {
      i = s.find(first, i);
      if (i == std::string_view::npos || i > last) return false;
    } else if (low(s[i]) != first) {
      continue;
    }
    size_t k = 1;
    while (k < needle.size() && low(s[i + k]) == low(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

namespace {

// The length of the code point at s[i] when it is ASCII or U+FFFD, else 0.
// Both are their own NFKC form, start no composition with what precedes them
// and are never reordered: a text splits before either without changing its
// normal form.
inline size_t stableAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) return 1;
  return p[0] == 0xEF && s.size() - i >= 3 && p[1] == 0xBF && p[2] == 0xBD ? 3 : 0;
}

// NFKC of one valid piece; false when the normaliser fails.
bool appendNFKC(std::string& out, std::string_view piece) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(piece.data()),
                                    static_cast<utf8proc_ssize_t>(piece.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(mapped, &std::free);
  if (n < 0 || mapped == nullptr) return false;
  out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  return true;
}

// The length of the longest prefix of s made of ASCII and U+FFFD; runs of
// either go eight bytes, or sixteen (then four) U+FFFD, at a time.
size_t stablePrefixLength(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const auto* block = reinterpret_cast<const __m128i*>(kReplacements);
  const __m128i r0 = _mm_loadu_si128(block), r1 = _mm_loadu_si128(block + 1), r2 = _mm_loadu_si128(block + 2);
  auto sixteenAt = [&](size_t at) {
    const auto* q = reinterpret_cast<const __m128i*>(s.data() + at);
    const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q), r0),
                                                     _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), r1)),
                                       _mm_cmpeq_epi8(_mm_loadu_si128(q + 2), r2));
    return _mm_movemask_epi8(same) == 0xFFFF;
  };
#endif
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i += ASCIIPrefixLength(s.substr(i));
      continue;
    }
    const size_t from = i;
#if defined(__SSE2__)
    while (n - i >= 3 * kReplacementsRunes && sixteenAt(i)) i += 3 * kReplacementsRunes;
#endif
    while (n - i >= 12 && std::memcmp(s.data() + i, kReplacements, 12) == 0) i += 12;
    while (n - i >= 3 && std::memcmp(s.data() + i, kReplacements, 3) == 0) i += 3;
    if (i == from) break;
  }
  return i;
}

}  // namespace

std::string NFKC(std::string_view s) {
  // Text of ASCII and U+FFFD only (the shape of most text with invalid
  // bytes, once replaced) is its own normal form: one walk, one copy.
  const size_t stable = stablePrefixLength(s);
  if (stable == s.size()) return std::string(s);
  // The prefix is valid and ends on a code point boundary.
  std::string clean = IsValidUTF8(s.substr(stable)) ? std::string(s) : SanitizeUTF8(s);
  if (clean.size() != s.size() && stablePrefixLength(clean) == clean.size()) return clean;
  // Segments start before each stable code point. A stable code point
  // followed by another one (or the end) is its own normal form and is
  // copied; the rest, with the stable code point before them that a
  // combining mark may compose with, go to the normaliser in pieces that end
  // before a stable code point followed by a stable one.
  const std::string_view t = clean;
  auto copyable = [&](size_t i) {
    const size_t w = stableAt(t, i);
    return w > 0 && (i + w == t.size() || stableAt(t, i + w) > 0) ? w : 0;
  };
  std::string out;
  out.reserve(clean.size());
  // The stable prefix is copied up to its last code point, which may start a
  // composition with what follows; the walk starts there.
  size_t i = stable == 0 ? 0 : static_cast<unsigned char>(t[stable - 1]) < 0x80 ? stable - 1 : stable - 3;
  out.append(t.substr(0, i));
  while (i < t.size()) {
    // A run of copyable code points, appended at once.
    const size_t from = i;
    while (i < t.size()) {
      if (static_cast<unsigned char>(t[i]) < 0x80) {
        size_t run = ASCIIPrefixLength(t.substr(i));
        if (i + run < t.size()) --run;  // the last one may start a composition
        if (run > 0) {
          i += run;
          continue;
        }
      }
      // A run of U+FFFD, each followed by a stable code point.
      const size_t w = copyable(i);
      if (w == 0) break;
      i += w;
      while (i + 3 <= t.size() && stableAt(t, i) == 3 && (i + 3 == t.size() || stableAt(t, i + 3) > 0)) i += 3;
    }
    out.append(t.substr(from, i - from));
    if (i >= t.size()) break;
    size_t j = i + 1;
    while (j < t.size() && copyable(j) == 0) ++j;
    if (!appendNFKC(out, t.substr(i, j - i))) return clean;
    i = j;
  }
  return out;
}

void NFKCInPlace(std::string& s) {
  if (stablePrefixLength(s) != s.size()) s = NFKC(std::string_view(s));
}

namespace {
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> base64Decode(std::string_view s, std::string_view alphabet) {
  int table[256];
  for (int& t : table) t = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  // Padding, when present, must complete the last quantum exactly.
  size_t n = s.size();
  size_t pad = 0;
  while (n > 0 && s[n - 1] == '=' && pad < 2) {
    --n;
    ++pad;
  }
  if (pad > 0 && (n + pad) % 4 != 0) return std::nullopt;
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = table[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Like the common non-strict decoders, left-over bits of the last quantum are ignored.
  return out;
}
}  // namespace

std::optional<std::string> Base64StdDecode(std::string_view s) { return base64Decode(s, kStdAlphabet); }
std::optional<std::string> Base64URLDecode(std::string_view s) { return base64Decode(s, kURLAlphabet); }
std::optional<std::string> Base64StdDecodePadded(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  return base64Decode(s, kStdAlphabet);
}

std::string Base64StdEncode(std::string_view s) {
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= s.size()) {
    uint32_t v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    out.push_back(kStdAlphabet[(v >> 18) & 63]);
    out.push_back(kStdAlphabet[(v >> 12) & 63]);
    out.push_back(kStdAlphabet[(v >> 6) & 63]);
    out.push_back(kStdAlphabet[v & 63]);
    i += 3;
  }
  size_t rest = s.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out.push_back(kStdAlphabet[(v >> 18) & 63]);
    out.push_back(kStdAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kStdAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = HexDigitValue(s[i]), l = HexDigitValue(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>((h << 4) | l));
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    out.assign(s);
    return out;
  }
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string HexEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

}  // namespace quarn::base
