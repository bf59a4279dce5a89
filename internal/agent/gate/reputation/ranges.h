// IPv4 address ranges shared by the IP-reputation and good-bot checkers:
// reading addresses and networks, turning netset text into a sorted list of
// disjoint ranges, and the binary search over such a list.
//
// Only IPv4 (and IPv4-mapped IPv6 networks) make ranges: the lists these
// checkers load hold no IPv6 ranges, so an IPv6 address is never found.
// Everything here is a pure function or a plain value: safe from any thread.
// The lookups (parseIPv4Fast, rangesContain, rangeSet::Contains) allocate
// nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::agent::gate::reputation {

// One IPv4 range; a.b.c.d is the number a<<24 | b<<16 | c<<8 | d.
struct ipRange {
  uint32_t start = 0;  // first address
  uint32_t end = 0;    // last address, inclusive

  friend bool operator==(const ipRange&, const ipRange&) = default;
};

// Exactly four decimal octets of 0-255 separated by single dots, leading
// zeros allowed ("203.000.113.007"), nothing before, between or after them.
// Returns false for anything else (blanks, signs, ports, IPv6).
bool parseIPv4Fast(std::string_view s, uint32_t& out) noexcept;

// The dotted quad that s starts with, by the same rules: returns the number
// of bytes it takes, or 0 when s does not start with one or the quad is
// followed by a dot (the rest of s may be anything else: "1.2.3.4:80"
// gives 7).
size_t parseIPv4Prefix(std::string_view s, uint32_t& out) noexcept;

// A CIDR network text, untrimmed ("a.b.c.d/n", or an IPv6 network): an
// IPv4 network, or an IPv6 network whose masked address is IPv4-mapped (the
// last 32 bits of its mask apply), gives the range from the network address
// to its last address. Anything else returns false.
bool parseNetworkRange(std::string_view cidr, ipRange& out);

// One netset line, untrimmed: "a.b.c.d/n", or a bare address ("/32" is
// implied, also for an IPv6 address), read by parseNetworkRange. Anything
// else (other IPv6, a bad prefix, trailing text) returns false.
bool parseCIDRRange(std::string_view line, ipRange& out);

// Sorts by start and merges overlapping and adjacent ranges in place, so the
// list holds disjoint, non-adjacent ranges ready for rangesContain.
void mergeRanges(std::vector<ipRange>& ranges);

// Binary search of addr in a list made by mergeRanges.
bool rangesContain(const std::vector<ipRange>& ranges, uint32_t addr) noexcept;

// Memory for lookup tables. A block of 2 MiB or more is a mapping of its
// own that starts on a 2 MiB boundary, and the kernel is asked to back its
// whole 2 MiB pages with huge pages: a search over millions of ranges then
// needs one TLB entry per 2 MiB instead of 512, where it would otherwise
// miss the TLB on nearly every lookup. Smaller blocks are heap blocks.
void* allocateTable(size_t bytes);
void freeTable(void* p, size_t bytes) noexcept;  // bytes as allocated
// Bytes held in such mappings now (heap blocks not counted).
size_t mappedTableBytes();

template <class T>
struct tableAllocator {
  using value_type = T;
  tableAllocator() = default;
  template <class U>
  tableAllocator(const tableAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) { return static_cast<T*>(allocateTable(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { freeTable(p, n * sizeof(T)); }
  friend bool operator==(const tableAllocator&, const tableAllocator&) { return true; }
};

// A merged list with an index over the top bits of the address space: the
// index narrows the binary search to the few ranges of one bucket, so a
// lookup in a million ranges reads two or three cache lines instead of
// twenty, with no branch on what it reads. The index costs about a byte per
// range (at most 1 MiB); the answers are those of rangesContain. Immutable
// once built.
class rangeSet {
 public:
  rangeSet() = default;
  // ranges as made by mergeRanges.
  explicit rangeSet(std::vector<ipRange> ranges);

  std::span<const ipRange> ranges() const { return ranges_; }
  size_t size() const { return ranges_.size(); }
  bool Contains(uint32_t addr) const noexcept;
  // Heap bytes held (ranges and index).
  size_t HeapBytes() const;

 private:
  std::vector<ipRange, tableAllocator<ipRange>> ranges_;
  // first_[k]: how many ranges start below bucket k (k << shift_); one more
  // entry than buckets, the last one the number of ranges.
  std::vector<uint32_t> first_;
  // The bucket of addr is addr >> bucketShift_, shifted in 64 bits (a single
  // bucket shifts by 32).
  int bucketShift_ = 32;
  int steps_ = 0;  // halving steps of every search
};

// Reads netset text as it arrives, line by line: each line is trimmed;
// empty lines and "#" comments are skipped, other lines go to
// parseCIDRRange and those it refuses are skipped silently. A line longer
// than kMaxLine bytes is an error, and the parser then refuses all further
// input.
class netsetParser {
 public:
  static constexpr size_t kMaxLine = 65535;  // bytes, without the line end

  base::Error Feed(std::string_view chunk);
  // The merged list of everything fed, or the first error.
  base::Result<std::vector<ipRange>> Finish();

 private:
  base::Error Line(std::string_view line);

  std::string partial_;  // the unfinished last line of the chunks so far
  std::vector<ipRange> ranges_;
  base::Error failed_;
};

// Parses a whole netset text (see netsetParser).
base::Result<std::vector<ipRange>> parseNetset(std::string_view text);


// Inline, so that a lookup (Check) makes no calls: the reading and both
// searches are scheduled together.
namespace ranges_detail {

size_t ReadIPv4Slow(std::string_view s, uint32_t& out) noexcept;

#if defined(__SSE2__)

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The first 16 bytes of s (4 or more), zeros after its end, from at most
// four loads inside s (little-endian).
inline __m128i First16(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  uint64_t lo, hi = 0;
  if (n >= 8) {
    lo = Load64(p);
    if (n > 8) hi = Load64(p + n - 8) >> ((16 - n) * 8);
  } else {
    lo = uint64_t{Load32(p)} | (uint64_t{Load32(p + n - 4)} >> ((8 - n) * 8)) << 32;
  }
  return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}

// The common case read sixteen bytes at a time: where the dots are and
// where the digits end, then each octet from the four bytes before its end.
// Nothing here branches on the lengths of the octets, which vary from one
// client address to the next. Returns false when the general reader must
// decide (no address here, an octet of more than three digits, an address
// longer than 15 bytes).
inline bool ReadIPv4Vector(std::string_view s, uint32_t& out, size_t& used) noexcept {
  const __m128i v = First16(s);
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));  // a digit's value, other bytes above 9
  const unsigned digit =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t)));
  const unsigned dot = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
  const unsigned e = static_cast<unsigned>(__builtin_ctz(~(digit | dot)));  // the first byte of neither kind
  if (e >= 16) return false;
  // The dots before e: exactly three, none first, last or next to another.
  const unsigned d1 = dot & ((1u << e) - 1), d2 = d1 & (d1 - 1), d3 = d2 & (d2 - 1);
  if (d3 == 0 || (d3 & (d3 - 1)) != 0 || ((d1 & 1) | (d1 >> (e - 1) & 1) | (d1 & d1 >> 1)) != 0) return false;
  const unsigned p1 = static_cast<unsigned>(__builtin_ctz(d1)), p2 = static_cast<unsigned>(__builtin_ctz(d2)),
                 p3 = static_cast<unsigned>(__builtin_ctz(d3));
  const unsigned l1 = p1, l2 = p2 - p1 - 1, l3 = p3 - p2 - 1, l4 = e - p3 - 1;  // each at least 1
  if ((l1 | l2 | l3 | l4) > 3) return false;
  // Digit values behind four bytes of padding. An octet of length l ending
  // at end: the four bytes before end (little-endian, so its digits are the
  // top l bytes) with the others cleared, read as a four-digit number by
  // two multiplications (pairs of digits, then the pairs).
  alignas(16) uint8_t val[20] = {};
  _mm_storeu_si128(reinterpret_cast<__m128i*>(val + 4), t);
  auto octet = [&](unsigned end, unsigned len) {
    uint32_t x = Load32(reinterpret_cast<const char*>(val + end)) & (~0u << (8 * (4 - len)));
    x = (x * (10 * 256 + 1)) >> 8 & 0x00FF00FF;
    return (x * (100 * 65536 + 1)) >> 16;
  };
  const uint32_t o1 = octet(p1, l1), o2 = octet(p2, l2), o3 = octet(p3, l3), o4 = octet(e, l4);
  if ((o1 | o2 | o3 | o4) > 255) {
    used = 0;
    return true;
  }
  out = o1 << 24 | o2 << 16 | o3 << 8 | o4;
  used = e;
  return true;
}

#endif

}  // namespace ranges_detail

inline size_t parseIPv4Prefix(std::string_view s, uint32_t& out) noexcept {
#if defined(__SSE2__)
  size_t used = 0;
  if (s.size() >= 4 && ranges_detail::ReadIPv4Vector(s, out, used)) return used;
#endif
  return ranges_detail::ReadIPv4Slow(s, out);
}

inline bool rangeSet::Contains(uint32_t addr) const noexcept {
  if (ranges_.empty()) return false;
  const size_t k = static_cast<size_t>(uint64_t{addr} >> bucketShift_);
  // Every range that starts at or before addr lies below first_[k + 1]; the
  // last one of them lies at or after first_[k] - 1 (which starts before
  // the bucket). When none starts that early (first_[k + 1] is 0), the
  // stretch is empty and the search below ends on the first range, which
  // starts after addr.
  const size_t hi = first_[k + 1];
  const size_t lo = first_[k] == 0 ? 0 : first_[k] - 1;
  const ipRange* base = ranges_.data() + lo;
  const size_t n = hi - lo;
  const size_t last = n == 0 ? 0 : n - 1;
  // The search reads the lines of this stretch one after the other; asked
  // for at once, their misses overlap instead of adding up (a bucket holds
  // about four ranges, so these are all of its lines nearly always).
  __builtin_prefetch(base);
  __builtin_prefetch(base + std::min<size_t>(8, last));
  __builtin_prefetch(base + last);
  // The same number of halving steps for every address (enough for the
  // largest stretch; once a stretch is down to one range, a step changes
  // nothing), and no branch on what was read: the processor need not wait
  // for the lines to know what comes next, so lookups one after another
  // overlap their misses too.
  const ipRange* r = base;
  size_t left = n;
  for (int step = 0; step < steps_; ++step) {
    const size_t half = left / 2;
    r = r[half].start <= addr ? r + half : r;
    left -= half;
  }
  return (r->start <= addr) & (addr <= r->end);
}

}  // namespace quarn::agent::gate::reputation
