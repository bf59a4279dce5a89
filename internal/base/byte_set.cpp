#include "internal/base/byte_set.h"

#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace quarn::base {

namespace {

#if defined(__x86_64__)
// Sixteen bytes a step: each byte's low nibble picks its row from both
// halves' tables, its high nibble picks the half and the bit.
__attribute__((target("ssse3"))) size_t findInBlocks(const uint8_t* lowRows, const uint8_t* highRows,
                                                      std::string_view s, size_t& done) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowRows));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(highRows));
  const __m128i bitOf = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i seven = _mm_set1_epi8(7);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const __m128i inHigh = _mm_cmpgt_epi8(hi, seven);
    const __m128i row = _mm_or_si128(_mm_andnot_si128(inHigh, _mm_shuffle_epi8(low, lo)),
                                     _mm_and_si128(inHigh, _mm_shuffle_epi8(high, lo)));
    const __m128i hit = _mm_and_si128(row, _mm_shuffle_epi8(bitOf, hi));
    const unsigned members = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, zero))) & 0xffffu;
    if (members != 0) return i + static_cast<size_t>(__builtin_ctz(members));
  }
  done = i;
  return std::string_view::npos;
}

bool haveShuffle() {
  // Searches may run from static initialisers, before the run-time library
  // has read the processor's features on its own.
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}
#endif

}  // namespace

size_t ByteSet::FindIn(std::string_view s) const {
  size_t done = 0;
#if defined(__x86_64__)
  if (s.size() >= 16 && haveShuffle()) {
    const size_t at = findInBlocks(low_.data(), high_.data(), s, done);
    if (at != std::string_view::npos) return at;
  }
#endif
  const size_t rest = FindInByBytes(s.substr(done));
  return rest == std::string_view::npos ? rest : done + rest;
}

}  // namespace quarn::base
