#include "internal/agent/gate/reputation/ranges.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>

#include "internal/base/text.h"
#include "internal/geo/ip.h"

namespace quarn::agent::gate::reputation {

namespace {

// The general reader: any number of digits an octet (leading zeros), byte
// by byte.
size_t ReadIPv4Slow(std::string_view s, uint32_t& out) noexcept {
  const size_t n = s.size();
  size_t i = 0;
  uint32_t addr = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= n || s[i] != '.') return 0;
      ++i;
    }
    if (i >= n || s[i] < '0' || s[i] > '9') return 0;
    uint32_t v = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      if (v > 255) return 0;
      ++i;
    }
    addr = addr << 8 | v;
  }
  if (i < n && s[i] == '.') return 0;  // a fifth part
  out = addr;
  return i;
}

#if defined(__SSE2__)

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The first 16 bytes of s (4 or more), zeros after its end, from at most
// four loads inside s (little-endian).
__m128i First16(std::string_view s) {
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
bool ReadIPv4Vector(std::string_view s, uint32_t& out, size_t& used) noexcept {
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

}  // namespace

size_t parseIPv4Prefix(std::string_view s, uint32_t& out) noexcept {
#if defined(__SSE2__)
  size_t used = 0;
  if (s.size() >= 4 && ReadIPv4Vector(s, out, used)) return used;
#endif
  return ReadIPv4Slow(s, out);
}

bool parseIPv4Fast(std::string_view s, uint32_t& out) noexcept {
  uint32_t addr = 0;
  if (s.empty() || parseIPv4Prefix(s, addr) != s.size()) return false;
  out = addr;
  return true;
}

namespace {

uint32_t Word(const geo::IP& ip, size_t at) {
  return uint32_t{ip.bytes[at]} << 24 | uint32_t{ip.bytes[at + 1]} << 16 | uint32_t{ip.bytes[at + 2]} << 8 |
         uint32_t{ip.bytes[at + 3]};
}

}  // namespace

bool parseNetworkRange(std::string_view cidr, ipRange& out) {
  auto parsed = geo::ParseCIDR(cidr);
  // The masked network decides: ::ffff:1.2.3.4/32 masks to :: and is no
  // IPv4 network, whatever its address looked like.
  if (!parsed || !parsed->net.ip.Is4()) return false;
  const geo::IP net = parsed->net.ip.To4();
  const geo::IP& mask = parsed->net.mask;
  const uint32_t mask32 = mask.len == 4 ? Word(mask, 0) : Word(mask, 12);
  const uint32_t start = Word(net, 0) & mask32;
  out = ipRange{start, start | ~mask32};
  return true;
}

bool parseCIDRRange(std::string_view line, ipRange& out) {
  if (line.find('/') != std::string_view::npos) return parseNetworkRange(line, out);
  // A bare address is its own /32 network (of the 128 bits, for IPv6).
  char buf[64];
  if (line.size() + 3 <= sizeof buf) {
    std::memcpy(buf, line.data(), line.size());
    std::memcpy(buf + line.size(), "/32", 3);
    return parseNetworkRange(std::string_view(buf, line.size() + 3), out);
  }
  std::string s(line);
  s += "/32";
  return parseNetworkRange(s, out);
}

void mergeRanges(std::vector<ipRange>& ranges) {
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(), [](const ipRange& a, const ipRange& b) { return a.start < b.start; });
  size_t cur = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    // In 64 bits: an end of 255.255.255.255 plus one must not wrap to 0.
    if (uint64_t{ranges[i].start} <= uint64_t{ranges[cur].end} + 1) {
      ranges[cur].end = std::max(ranges[cur].end, ranges[i].end);
    } else {
      ranges[++cur] = ranges[i];
    }
  }
  ranges.resize(cur + 1);
  ranges.shrink_to_fit();
}

namespace {

// The last range in [base, base + n) that starts at or before addr, or base
// when none does. The halving step has no data-dependent branch (a
// conditional move), so a lookup costs its memory reads and no
// mispredictions.
const ipRange* LastStartingAtOrBefore(const ipRange* base, size_t n, uint32_t addr) noexcept {
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half].start <= addr ? base + half : base;
    n -= half;
  }
  return base;
}

}  // namespace

bool rangesContain(const std::vector<ipRange>& ranges, uint32_t addr) noexcept {
  // Binary search for the last range that starts at or before addr; on a
  // sorted list of disjoint ranges only that one can hold it. The halving
  // step has no data-dependent branch (a conditional move), so a lookup
  // costs its memory reads and no mispredictions.
  if (ranges.empty()) return false;
  const ipRange* r = LastStartingAtOrBefore(ranges.data(), ranges.size(), addr);
  return r->start <= addr && addr <= r->end;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
std::atomic<size_t> gMappedTableBytes{0};

size_t MappedSize(size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

}  // namespace

void* allocateTable(size_t bytes) {
  if (bytes < kHugePage) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
  }
  // A fresh mapping, so that no page of it is in use yet (the kernel gives
  // huge pages only to pages first touched after the advice), cut to start
  // on a 2 MiB boundary.
  const size_t size = MappedSize(bytes);
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // A hint: without huge pages (none free, or switched off) the table works
  // the same, only with more TLB misses.
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  gMappedTableBytes += size;
  return reinterpret_cast<void*>(aligned);
}

void freeTable(void* p, size_t bytes) noexcept {
  if (bytes < kHugePage) {
    std::free(p);
    return;
  }
  ::munmap(p, MappedSize(bytes));
  gMappedTableBytes -= MappedSize(bytes);
}

size_t mappedTableBytes() { return gMappedTableBytes.load(); }

rangeSet::rangeSet(std::vector<ipRange> ranges) : ranges_(ranges.begin(), ranges.end()) {
  // About four ranges a bucket, at most 2^18 buckets: a lookup then mostly
  // searches one or two lines of ranges (measured on a million ranges:
  // fewer, larger buckets cost more in the search than the smaller index
  // saves). The index costs about a byte per range.
  int bits = 0;
  while (bits < 18 && (size_t{4} << bits) < ranges_.size()) ++bits;
  bucketShift_ = 32 - bits;
  const size_t buckets = size_t{1} << bits;
  first_.resize(buckets + 1);
  size_t j = 0;
  for (size_t k = 0; k < buckets; ++k) {
    const uint64_t bucketStart = uint64_t{k} << (32 - bits);
    while (j < ranges_.size() && ranges_[j].start < bucketStart) ++j;
    first_[k] = static_cast<uint32_t>(j);
  }
  first_[buckets] = static_cast<uint32_t>(ranges_.size());
  // The halving steps for the longest stretch a lookup searches (one range
  // before its bucket and the bucket's own).
  size_t longest = 0;
  for (size_t k = 0; k < buckets; ++k) {
    const size_t lo = first_[k] == 0 ? 0 : first_[k] - 1;
    longest = std::max<size_t>(longest, first_[k + 1] - lo);
  }
  steps_ = 0;
  while ((size_t{1} << steps_) < longest) ++steps_;
}

bool rangeSet::Contains(uint32_t addr) const noexcept {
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

size_t rangeSet::HeapBytes() const {
  return ranges_.capacity() * sizeof(ipRange) + first_.capacity() * sizeof(uint32_t);
}

base::Error netsetParser::Line(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return {};
  ipRange r;
  if (parseCIDRRange(t, r)) ranges_.push_back(r);
  return {};
}

base::Error netsetParser::Feed(std::string_view chunk) {
  if (!failed_.ok()) return failed_;
  static const base::Error tooLong("line longer than " + std::to_string(kMaxLine) + " bytes");
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() + piece.size() > kMaxLine) {
      failed_ = tooLong;
      return failed_;
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return {};
    }
    if (partial_.empty()) {
      Line(piece);
    } else {
      partial_.append(piece);
      Line(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

base::Result<std::vector<ipRange>> netsetParser::Finish() {
  if (!failed_.ok()) return failed_;
  if (!partial_.empty()) {
    Line(partial_);
    partial_.clear();
  }
  std::vector<ipRange> out = std::move(ranges_);
  ranges_.clear();
  mergeRanges(out);
  return out;
}

base::Result<std::vector<ipRange>> parseNetset(std::string_view text) {
  netsetParser p;
  if (base::Error e = p.Feed(text); !e.ok()) return e;
  return p.Finish();
}

}  // namespace quarn::agent::gate::reputation
