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

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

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

}  // namespace quarn::agent::gate::reputation
