// A forward scanner over the stop bytes of a text, 64 bytes at a time: each
// block is classified once into a bit set (bit k set where byte k of the
// block stops a run), and the next stop is the lowest set bit at or above
// the position asked for. For single passes whose positions never go back;
// a text is read only inside its bounds (the last block is copied, padded
// with the stop byte Pad). One object serves one pass of one thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarn::base {

template <uint64_t (*Classify)(const char* block), char Pad>
class StopScanner {
 public:
  explicit StopScanner(std::string_view s) : s_(s.data()), n_(s.size()) { load(0); }

  // The first stop at or after i, or the text's size; i at or after the
  // position of the previous call.
  size_t next(size_t i) {
    for (;;) {
      if (i >= n_) return n_;
      if (i - base_ >= 64) load(i & ~size_t{63});
      if (const uint64_t m = bits_ >> (i - base_)) return std::min(n_, i + static_cast<size_t>(std::countr_zero(m)));
      i = base_ + 64;
    }
  }

 private:
  void load(size_t base) {
    base_ = base;
    if (base < n_ && n_ - base >= 64) {
      bits_ = Classify(s_ + base);
      return;
    }
    char tail[64];
    std::memset(tail, Pad, sizeof tail);
    if (base < n_) std::memcpy(tail, s_ + base, n_ - base);
    bits_ = Classify(tail);
  }

  const char* s_;
  size_t n_;
  size_t base_ = 0;
  uint64_t bits_ = 0;
};

}  // namespace quarn::base
