#include "internal/agent/gate/reputation/ranges.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "internal/base/text.h"
#include "internal/geo/ip.h"

namespace quarn::agent::gate::reputation {

namespace ranges_detail {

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


}  // namespace ranges_detail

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
