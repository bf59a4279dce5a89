// A set of byte values, and where a text first holds one of them. Built at
// compile time; reading is pure and safe from any thread. The search reads
// sixteen bytes per step where the processor has a byte shuffle (SSSE3) and
// one at a time elsewhere; both give the same answer, in linear time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::base {

class ByteSet {
 public:
  constexpr ByteSet() = default;
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) Add(static_cast<unsigned char>(c));
  }

  constexpr ByteSet& Add(unsigned char c) {
    // Low-nibble rows: bit (high nibble mod 8) of the row of one half.
    (c >= 0x80 ? high_ : low_)[c & 0x0f] |= static_cast<uint8_t>(1u << ((c >> 4) & 7));
    return *this;
  }
  constexpr ByteSet& AddRange(unsigned char first, unsigned char last) {
    for (unsigned c = first; c <= last; ++c) Add(static_cast<unsigned char>(c));
    return *this;
  }
  constexpr bool Has(unsigned char c) const {
    return ((c >= 0x80 ? high_ : low_)[c & 0x0f] >> ((c >> 4) & 7) & 1) != 0;
  }

  // The index of the first byte of `s` in the set, or npos.
  size_t FindIn(std::string_view s) const;
  bool AnyIn(std::string_view s) const { return FindIn(s) != std::string_view::npos; }

  // The byte-at-a-time search alone: the reference of the fast one.
  size_t FindInByBytes(std::string_view s) const {
    for (size_t i = 0; i < s.size(); ++i)
      if (Has(static_cast<unsigned char>(s[i]))) return i;
    return std::string_view::npos;
  }

 private:
  // By low nibble: which high nibbles 0-7 (low_) and 8-15 (high_) complete a
  // member, one bit each.
  std::array<uint8_t, 16> low_{};
  std::array<uint8_t, 16> high_{};
};

}  // namespace quarn::base
