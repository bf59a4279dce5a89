#include "internal/agent/gate/reputation/ranges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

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

// The address reader's reference: split at dots, four parts of one or more
// digits (any number of leading zeros), each at most 255.
bool ReferenceIPv4(std::string_view s, uint32_t& out) {
  uint32_t addr = 0;
  int parts = 0;
  size_t i = 0;
  for (;;) {
    const size_t dot = s.find('.', i);
    const std::string_view part = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || ++parts > 4) return false;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 1000);
    }
    if (v > 255) return false;
    addr = addr << 8 | static_cast<uint32_t>(v);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  if (parts != 4) return false;
  out = addr;
  return true;
}

// The reference for the prefix: the longest start of s that is an address,
// taken only when what follows it is neither a digit nor a dot.
size_t ReferencePrefix(std::string_view s, uint32_t& out) {
  for (size_t len = s.size(); len > 0; --len) {
    uint32_t v = 0;
    if (!ReferenceIPv4(s.substr(0, len), v)) continue;
    if (len < s.size() && (s[len] == '.' || (s[len] >= '0' && s[len] <= '9'))) return 0;
    out = v;
    return len;
  }
  return 0;
}

// The reader takes most texts sixteen bytes at a time and falls back to a
// byte-by-byte reader: both must give the reference's answers for every
// length and every kind of byte around and inside an address.
TEST(IPv4ReadTest, AgreesWithTheReferenceOnRandomTexts) {
  std::mt19937 rng(4711);
  const std::string alphabet("0123456789....::x 9\0", 20);  // with a NUL byte
  std::vector<std::string> texts;
  for (int i = 0; i < 100000; ++i) {
    std::string t;
    if (i % 2 == 0) {
      // Near-addresses: four octets of 1-4 digits (values up to 999, leading
      // zeros), then maybe a tail; then one byte changed, dropped or added.
      for (int o = 0; o < 4; ++o) {
        if (o > 0) t += '.';
        const int digits = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 6 : 3));
        for (int d = 0; d < digits; ++d) t += static_cast<char>('0' + (d == 0 && rng() % 2 ? rng() % 3 : rng() % 10));
      }
      switch (rng() % 6) {
        case 0: t += ":" + std::to_string(rng() % 70000); break;
        case 1: t += alphabet[rng() % alphabet.size()]; break;
        case 2: if (!t.empty()) t[rng() % t.size()] = alphabet[rng() % alphabet.size()]; break;
        case 3: if (!t.empty()) t.erase(rng() % t.size(), 1); break;
        case 4: t.insert(rng() % (t.size() + 1), 1, alphabet[rng() % alphabet.size()]); break;
        default: break;
      }
    } else {
      const size_t len = rng() % 26;
      for (size_t k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
    }
    texts.push_back(std::move(t));
  }
  for (std::string extra : {"1.2.3.4", "255.255.255.255", "255.255.255.255:65535", "000.000.000.000",
                            "0000.0.0.0", "1.2.3.4.", "1.2.3.4.5", "1.2.3.45678901234567890", "999.1.1.1"}) {
    texts.push_back(extra);
  }
  for (const std::string& t : texts) {
    // Copied to a buffer of its own size, so that a read past its end shows
    // under the address sanitizer.
    const std::unique_ptr<char[]> own(new char[t.size()]);
    std::memcpy(own.get(), t.data(), t.size());
    const std::string_view s(own.get(), t.size());
    uint32_t want = 0, got = 0x5A5A5A5A;
    const bool ok = ReferenceIPv4(s, want);
    ASSERT_EQ(parseIPv4Fast(s, got), ok) << t;
    if (ok) {
      ASSERT_EQ(got, want) << t;
    }
    uint32_t wantPrefix = 0, gotPrefix = 0;
    const size_t len = ReferencePrefix(s, wantPrefix);
    ASSERT_EQ(parseIPv4Prefix(s, gotPrefix), len) << t;
    if (len > 0) {
      ASSERT_EQ(gotPrefix, wantPrefix) << t;
    }
  }
}

// The indexed set against the plain search where its index has corners:
// buckets before the first range, a range that spans many buckets, the
// whole space, one range, and lists large enough for the largest index.
TEST(RangesTest, IndexedSetAgreesWithThePlainSearch) {
  std::mt19937 rng(99);
  std::vector<std::vector<ipRange>> lists = {
      {},
      {{0, 0xFFFFFFFF}},
      {{0xFFFFFFFF, 0xFFFFFFFF}},
      {{0, 0}},
      {{0xF0000000, 0xF00000FF}, {0xFFFFFF00, 0xFFFFFFFF}},             // nothing below the top buckets
      {{0x00000010, 0x00000020}, {0x01000000, 0xEFFFFFFF}, {0xF0000001, 0xF0000001}},  // one range over most buckets
  };
  // A million disjoint ranges (the largest index), and lists where every
  // range lies in one crowded bucket.
  std::vector<ipRange> big;
  for (uint32_t i = 0; i < 1200000; ++i) {
    const auto jitter = [&] { return static_cast<uint32_t>(rng() % 1000); };
    big.push_back({i * 3000 + jitter(), i * 3000 + 1000 + jitter()});
  }
  lists.push_back(big);
  std::vector<ipRange> crowded;
  for (uint32_t i = 0; i < 5000; ++i) crowded.push_back({0x12340000 + i * 4, 0x12340000 + i * 4 + 1});
  lists.push_back(crowded);
  for (const auto& list : lists) {
    std::vector<ipRange> merged = list;
    mergeRanges(merged);
    const rangeSet indexed(merged);
    std::vector<uint32_t> probes = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (size_t i = 0; i < merged.size(); i += merged.size() > 10000 ? 97 : 1) {
      for (uint32_t b : {merged[i].start, merged[i].end}) {
        for (int64_t d = -1; d <= 1; ++d) {
          const int64_t p = int64_t{b} + d;
          if (p >= 0 && p <= 0xFFFFFFFFll) probes.push_back(static_cast<uint32_t>(p));
        }
      }
    }
    for (int i = 0; i < 20000; ++i) probes.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t p : probes) ASSERT_EQ(indexed.Contains(p), rangesContain(merged, p)) << "address " << p;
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
