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

#include <cstdint>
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

// A merged list with a small index over the top bits of the address space:
// the index narrows the binary search to the few ranges of one bucket, so a
// lookup in a million ranges reads a handful of cache lines instead of
// twenty. The index costs at most half a byte per range (and 256 KiB);
// the answers are those of rangesContain. Immutable once built.
class rangeSet {
 public:
  rangeSet() = default;
  // ranges as made by mergeRanges.
  explicit rangeSet(std::vector<ipRange> ranges);

  const std::vector<ipRange>& ranges() const { return ranges_; }
  size_t size() const { return ranges_.size(); }
  bool Contains(uint32_t addr) const noexcept;
  // Heap bytes held (ranges and index).
  size_t HeapBytes() const;

 private:
  std::vector<ipRange> ranges_;
  // first_[k]: how many ranges start below bucket k (k << shift_); one more
  // entry than buckets, the last one the number of ranges.
  std::vector<uint32_t> first_;
  int shift_ = 32;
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
