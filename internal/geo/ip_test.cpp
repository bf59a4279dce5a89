/*
 * Checks the address parser, the network arithmetic and the client-address helpers against literal
 * inputs and expected text. ParseIP and ParseCIDR also supply the values for the equality,
 * containment and masking checks, so a parser fault shows up there too. Much of it turns on
 * telling an IPv4 address and its mapped form, which must behave alike, from ::a.b.c.d, which is a
 * native IPv6 address. The tests share no state and can run in any order.
 */
#include "internal/geo/ip.h"

#include <gtest/gtest.h>

namespace quarn::geo {
namespace {

TEST(ParseIPTest, AcceptsStrictForms) {
  struct Case {
    const char* in;
    const char* printed;  // nullptr: must not parse
    // Byte length of the parsed form; a mapped literal keeps 16 although it prints as a dotted
    // quad.
    int len;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::ffff:192.0.2.7", "192.0.2.7", 16},  // mapped: prints as a dotted quad
      {"::FFFF:c000:0207", "192.0.2.7", 16},
      {"2001:db8::1", "2001:db8::1", 16},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 16},
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"1::", "1::", 16},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 16},     // the longer zero run wins
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1", 16},       // the first of two equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", 16},  // a single zero group stays
      {"::1.2.3.4", "::102:304", 16},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 16},
      // Refused.
      {"", nullptr, 0},
      {"192.0.2", nullptr, 0},
      {"192.0.2.7.1", nullptr, 0},
      {"192.0.2.07", nullptr, 0},  // leading zero
      {"192.0.02.7", nullptr, 0},
      {"00.0.0.0", nullptr, 0},
      {"192.0.2.256", nullptr, 0},
      {"192..2.7", nullptr, 0},
      {".192.0.2", nullptr, 0},
      {"192.0.2.", nullptr, 0},
      {" 192.0.2.7", nullptr, 0},  // nothing is trimmed
      {"192.0.2.7 ", nullptr, 0},
      {"0x7f.0.0.1", nullptr, 0},
      {"127.1", nullptr, 0},
      {"localhost", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},  // zones are refused
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1:2:3:4:5:6:7", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {"12345::", nullptr, 0},
      {"1:2:3:4:5:6:7::8", nullptr, 0},  // "::" standing for no group
      {"1:2:3:4:5:6:7:8::", nullptr, 0},
      {"1:", nullptr, 0},
      {":1", nullptr, 0},
      {"::ffff:1.2.3", nullptr, 0},
      {"1.2.3.4::", nullptr, 0},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0},
      {"1:2:3:4:5:1.2.3.4", nullptr, 0},
      {"[::1]", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.printed == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    // An assertion rather than an expectation, because the next checks dereference the optional. A
    // miss ends the whole test, so later rows do not run.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.printed) << c.in;
    EXPECT_EQ(ip->len, c.len) << c.in;
  }
}

TEST(ParseIPTest, MappedFormsEqualTheirIPv4) {
  IP v4 = *ParseIP("192.0.2.7");
  IP mapped = *ParseIP("::ffff:192.0.2.7");
  // Bytes 10 and 11 are zero here but 0xff in the mapped form. That difference alone makes this a
  // native IPv6 address with no 4-byte form.
  IP compat = *ParseIP("::192.0.2.7");
  EXPECT_TRUE(IPEqual(v4, mapped));
  EXPECT_TRUE(IPEqual(mapped, v4));
  EXPECT_FALSE(IPEqual(v4, compat));
  EXPECT_TRUE(mapped.Is4());
  EXPECT_FALSE(compat.Is4());
  EXPECT_EQ(mapped.To4().len, 4);
  EXPECT_TRUE(compat.To4().empty());
  EXPECT_EQ(v4.To16().String(), "192.0.2.7");
  EXPECT_FALSE(IPEqual(IP{}, v4));
}

TEST(ParseCIDRTest, NetworksAndContainment) {
  struct Case {
    const char* cidr;
    const char* net;  // nullptr: must not parse
    int maskLen;      // bytes
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 4},
      {"10.1.2.3/8", "10.0.0.0/8", 4},
      {"192.0.2.7/32", "192.0.2.7/32", 4},
      {"0.0.0.0/0", "0.0.0.0/0", 4},
      {"10.0.0.0/08", "10.0.0.0/8", 4},
      {"2001:db8::1/32", "2001:db8::/32", 16},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", 16},  // stays 16 bytes, prints as IPv4
      {"::/0", "::/0", 16},
      {"10.0.0.0/33", nullptr, 0},
      {"2001:db8::/129", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},
      {"10.0.0.0/-1", nullptr, 0},
      {"10.0.0.0/+8", nullptr, 0},
      {"10.0.0.0/8 ", nullptr, 0},
      {"10.0.0/8", nullptr, 0},
      {"fe80::/10%eth0", nullptr, 0},
      {"fe80::%eth0/10", nullptr, 0},
      {"10.0.0.0/99999999999999999999", nullptr, 0},
      {"10.0.0.0", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseCIDR(c.cidr);
    if (c.net == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.cidr;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.cidr;
    EXPECT_EQ(p->net.String(), c.net) << c.cidr;
    EXPECT_EQ(p->net.ip.len, c.maskLen) << c.cidr;
    EXPECT_EQ(p->net.mask.len, c.maskLen) << c.cidr;
  }

  IPNet v4 = ParseCIDR("192.0.2.0/24")->net;
  IPNet v6 = ParseCIDR("2001:db8::/32")->net;
  IPNet all6 = ParseCIDR("::/0")->net;
  IPNet mapped = ParseCIDR("::ffff:192.0.2.0/120")->net;
  IPNet mappedAll = ParseCIDR("::ffff:0.0.0.0/96")->net;
  EXPECT_TRUE(v4.Contains(*ParseIP("192.0.2.9")));
  EXPECT_TRUE(v4.Contains(*ParseIP("::ffff:192.0.2.9")));
  EXPECT_FALSE(v4.Contains(*ParseIP("192.0.3.9")));
  EXPECT_FALSE(v4.Contains(*ParseIP("::192.0.2.9")));
  EXPECT_FALSE(v4.Contains(*ParseIP("2001:db8::1")));
  EXPECT_TRUE(v6.Contains(*ParseIP("2001:db8:ffff::1")));
  EXPECT_FALSE(v6.Contains(*ParseIP("192.0.2.9")));
  EXPECT_FALSE(all6.Contains(*ParseIP("192.0.2.9")));  // IPv4 is never in a native IPv6 network
  EXPECT_FALSE(all6.Contains(*ParseIP("::ffff:192.0.2.9")));
  EXPECT_TRUE(all6.Contains(*ParseIP("::1")));
  EXPECT_TRUE(mapped.Contains(*ParseIP("192.0.2.200")));
  EXPECT_FALSE(mapped.Contains(*ParseIP("192.0.3.1")));
  EXPECT_TRUE(mappedAll.Contains(*ParseIP("8.8.8.8")));  // keeps only the last 32 bits of its mask
  // A default network has an empty address and mask; it must match nothing rather than act like a
  // /0.
  EXPECT_FALSE(IPNet{}.Contains(*ParseIP("8.8.8.8")));
  EXPECT_EQ(v4.PrefixLength(), 24);
}

TEST(IPHelpersTest, MaskAndCIDRMask) {
  EXPECT_EQ(CIDRMask(8, 32).String(), "255.0.0.0");
  EXPECT_TRUE(CIDRMask(33, 32).empty());
  EXPECT_TRUE(CIDRMask(8, 64).empty());
  // The mapped address meets the 4-byte mask through its IPv4 form. A native IPv6 address has no
  // such form, so the next line expects an empty result.
  EXPECT_EQ(MaskIP(*ParseIP("::ffff:10.1.2.3"), CIDRMask(8, 32)).String(), "10.0.0.0");
  EXPECT_TRUE(MaskIP(*ParseIP("2001:db8::1"), CIDRMask(8, 32)).empty());
  IPNet odd{IP::V4(10, 0, 0, 0), IP::V4(255, 0, 255, 0)};
  EXPECT_EQ(odd.PrefixLength(), -1);
  EXPECT_EQ(odd.String(), "10.0.0.0/ff00ff00");
}

// Input that does not split falls back to its trimmed self, so [2001:db8::1] keeps its brackets
// while the form with :443 loses them. The result need not be an address: example.com comes out as
// a host, and :80 gives an empty string.
TEST(ParseClientIPTest, HostOfHostPortElseTrimmed) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  203.0.113.9:8080 \t", "203.0.113.9"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"   ", ""},
      {"", ""},
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9 ", "203.0.113.9"},
      {":80", ""},
      {"203.0.113.9:", "203.0.113.9"},
      {"example.com:80", "example.com"},
      {"[::1]:80:90", "[::1]:80:90"},  // too many colons
      {"[::1]x:80", "[::1]x:80"},
      {"a[b:80", "a[b:80"},
      {"a]b:80", "a]b:80"},
      {"[a:b", "[a:b"},
      {"\u00a0198.51.100.1:1\u2003", "198.51.100.1"},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClientIP(c.in), c.want) << "[" << c.in << "]";
}

TEST(IPInListTest, EntriesAndNetworks) {
  const std::vector<std::string> list = {" 10.0.0.0/8 ", "not-an-address", "192.0.2.7"};
  EXPECT_TRUE(IPInList("10.1.2.3", list));
  EXPECT_TRUE(IPInList("192.0.2.7", list));
  EXPECT_TRUE(IPInList("::ffff:192.0.2.7", list));
  EXPECT_TRUE(IPInList("::ffff:10.9.9.9", list));
  EXPECT_FALSE(IPInList("192.0.2.8", list));
  EXPECT_FALSE(IPInList(" 10.1.2.3", list));  // the address itself is not trimmed
  EXPECT_FALSE(IPInList("10.1.2.3 ", list));
  EXPECT_FALSE(IPInList("garbage", list));
  EXPECT_FALSE(IPInList("10.1.2.3", {}));
  EXPECT_TRUE(IPInList("192.0.2.7", {"", "  ", "::ffff:192.0.2.7"}));
  EXPECT_TRUE(IPInList("2001:db8::5", {"2001:db8::/32"}));
  // The misses are a network of the other family, a neighbouring prefix and two entries that do
  // not parse; /40 exceeds the 32 bits of IPv4.
  EXPECT_FALSE(IPInList("2001:db8::5", {"10.0.0.0/8", "2001:db9::/32", "bad/8", "10.0.0.0/40"}));
}

}  // namespace
}  // namespace quarn::geo
