// Text helpers with the semantics the whole analysis assumes: texts are byte
// strings that are usually UTF-8; where a routine works by code point, a byte
// that is not part of valid UTF-8 reads as U+FFFD (one per byte).
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // U+FFFD for an invalid byte
  int size;       // bytes consumed: 1 to 4 (1 for an invalid byte); 0 at end
};

// Decodes the code point that starts at s[pos]. Overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte. Inline: the walks
// over texts of many non-ASCII or invalid bytes call it once per code point.
inline DecodedRune DecodeRune(std::string_view s, size_t pos = 0) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kReplacementChar, 1};
}

// Decodes the code point that ends at s[end-1].
DecodedRune DecodeLastRune(std::string_view s, size_t end);

// Appends the UTF-8 form of r; a surrogate or a value above U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, char32_t r);

// How many bytes at the start of s are below 0x80; eight at a time.
size_t ASCIIPrefixLength(std::string_view s);

bool IsValidUTF8(std::string_view s);
// Every byte that is not part of valid UTF-8 is replaced by U+FFFD. With
// `replacedAt`, the offset in the result of each replacement is appended to
// it, in increasing order. Runs of ASCII and of valid sequences are copied
// whole.
std::string SanitizeUTF8(std::string_view s, std::vector<size_t>* replacedAt = nullptr);
// The same for a string the caller gives up: one that is valid UTF-8
// already (nearly every text) is returned as it stands, without a copy.
std::string SanitizeUTF8(std::string&& s);

// The Unicode White_Space property.
bool IsSpaceRune(char32_t r);
// Leading and trailing White_Space removed (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);
// ASCII-only variants.
std::string_view TrimASCIISpace(std::string_view s);

// Unicode simple case mapping, code point by code point; invalid bytes become
// U+FFFD. Runs of ASCII are mapped without decoding.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Whether ToLower(s) holds one of `words` as a whole word: a maximal run of
// ASCII word bytes (letters, digits, "_") equal to it. Each word is ASCII
// lower case, of word bytes only, and at most 16 bytes long. Walks s once
// without decoding or copying: of the other code points only U+0130 and
// U+212A lower-case to ASCII ("i", "k"), and every other non-ASCII byte ends
// a run.
bool HasLowerASCIIWord(std::string_view s, std::span<const std::string_view> words);
// ASCII letters only; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Two bytes are equal, or the same ASCII letter in either case.
inline bool SameByteFoldingASCII(unsigned char x, unsigned char y) {
  if (x == y) return true;
  const unsigned char lower = x | 0x20;
  return lower == (y | 0x20) && lower >= 'a' && lower <= 'z';
}
// Case-insensitive equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Case-insensitive equality of ASCII letters only: every other byte must be
// the same. For names whose grammar is ASCII (HTTP field names, connection
// options), where it says what EqualFold says of valid names, at a fraction
// of the cost: strings of different lengths differ at once.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameByteFoldingASCII(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
// ASCII case-insensitive substring search.
bool ContainsFoldASCII(std::string_view s, std::string_view needle);

// Every non-overlapping occurrence of from (left to right) replaced by to.
// An empty from changes nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Unicode NFKC. Invalid bytes are replaced by U+FFFD first. Only the
// stretches around code points other than ASCII and U+FFFD go through the
// normaliser: both are stable starters that no composition takes, so the text
// splits before each of them without changing the result.
std::string NFKC(std::string_view s);
// s = NFKC(s), without a copy when s is already its own normal form for
// being made of ASCII and U+FFFD only (long text of invalid bytes, replaced).
void NFKCInPlace(std::string& s);

// Base64 (RFC 4648). Padded and unpadded input are both accepted; any other
// character, or a length that cannot be base64, fails.
std::optional<std::string> Base64StdDecode(std::string_view s);
std::optional<std::string> Base64URLDecode(std::string_view s);
// Standard alphabet with padding required: the length must be a multiple of 4.
std::optional<std::string> Base64StdDecodePadded(std::string_view s);
std::string Base64StdEncode(std::string_view s);
// The value of a hexadecimal digit (either case), -1 for any other byte.
int HexDigitValue(char c);
// Hexadecimal digits in pairs, either case.
std::optional<std::string> HexDecode(std::string_view s);
// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view s);

}  // namespace quarn::base
