#include "internal/agent/gate/reputation/ranges.h"

#include <gtest/gtest.h>

#include <random>

namespace quarn::agent::gate::reputation {
namespace {

// Random lists of ranges, clustered so that overlaps, adjacency and both ends
// of the address space come up often.
std::vector<ipRange> RandomRanges(std::mt19937& rng, int maxCount) {
  std::uniform_int_distribution<int> count(0, maxCount);
  std::uniform_int_distribution<int> where(0, 3);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_int_distribution<uint32_t> small(0, 600);
  std::uniform_int_distribution<uint32_t> width(0, 40);
  std::vector<ipRange> out;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    uint32_t start = 0;
    switch (where(rng)) {
      case 0: start = small(rng); break;                      // near 0.0.0.0
      case 1: start = 0xFFFFFFFFu - small(rng); break;        // near 255.255.255.255
      case 2: start = 0x80000000u + small(rng); break;        // a crowded middle
      default: start = any(rng); break;
    }
    const uint64_t end = std::min<uint64_t>(0xFFFFFFFFull, uint64_t{start} + width(rng));
    out.push_back(ipRange{start, static_cast<uint32_t>(end)});
  }
  return out;
}

bool BruteForce(const std::vector<ipRange>& ranges, uint32_t addr) {
  for (const auto& r : ranges) {
    if (r.start <= addr && addr <= r.end) return true;
  }
  return false;
}

TEST(RangesPropertyTest, MergedSearchAgreesWithBruteForceAtEveryBoundary) {
  std::mt19937 rng(20241216);
  for (int round = 0; round < 3000; ++round) {
    // Mostly short lists; every 100th a long one, whose index has many
    // buckets (probed at a sample of its boundaries).
    const bool big = round % 100 == 99;
    const std::vector<ipRange> original = RandomRanges(rng, big ? 20000 : 40);
    std::vector<ipRange> merged = original;
    mergeRanges(merged);
    // Sorted, disjoint and non-adjacent (in 64 bits: no wrap at the top).
    for (size_t i = 0; i < merged.size(); ++i) {
      ASSERT_LE(merged[i].start, merged[i].end);
      if (i > 0) {
        ASSERT_GT(uint64_t{merged[i].start}, uint64_t{merged[i - 1].end} + 1) << "round " << round;
      }
    }
    std::vector<uint32_t> probes = {0u, 1u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x80000000u};
    for (size_t k = 0; k < original.size(); k += big ? 67 : 1) {
      const ipRange& r = original[k];
      for (int64_t d : {-1, 0, 1}) {
        for (uint32_t b : {r.start, r.end}) {
          const int64_t p = int64_t{b} + d;
          if (p >= 0 && p <= 0xFFFFFFFFll) probes.push_back(static_cast<uint32_t>(p));
        }
      }
    }
    const rangeSet indexed(merged);
    for (uint32_t p : probes) {
      const bool want = BruteForce(original, p);
      ASSERT_EQ(rangesContain(merged, p), want) << "round " << round << " address " << p;
      ASSERT_EQ(indexed.Contains(p), want) << "round " << round << " address " << p;
    }
  }
}

TEST(RangesTest, NetworkTexts) {
  struct tc {
    const char* in;
    bool ok;
    ipRange want;
  };
  const tc cases[] = {
      {"66.249.64.0/19", true, {0x42F94000, 0x42F95FFF}},
      {"0.0.0.0/0", true, {0, 0xFFFFFFFF}},
      {"255.255.255.255/32", true, {0xFFFFFFFF, 0xFFFFFFFF}},
      {"::ffff:10.0.0.0/104", true, {0x0A000000, 0x0AFFFFFF}},
      {"::ffff:0.0.0.0/96", true, {0, 0xFFFFFFFF}},
      {"::ffff:1.2.3.4/32", false, {}},
      {"::ffff:1.2.3.4/80", false, {}},
      {"2001:db8::/32", false, {}},
      {"10.0.0.0/8 ", false, {}},
      {" 10.0.0.0/8", false, {}},
      {"10.0.0.0", false, {}},  // a bundle entry needs its prefix
      {"bad", false, {}},
      {"010.0.0.0/8", false, {}},  // CIDR texts are strict dotted decimal
  };
  for (const auto& c : cases) {
    ipRange r{7, 7};
    EXPECT_EQ(parseNetworkRange(c.in, r), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r, c.want) << c.in;
    }
  }
  ipRange r;
  EXPECT_TRUE(parseCIDRRange("10.0.0.1", r));
  EXPECT_EQ(r, (ipRange{0x0A000001, 0x0A000001}));
  EXPECT_TRUE(rangesContain({}, 0) == false);
}

}  // namespace
}  // namespace quarn::agent::gate::reputation
