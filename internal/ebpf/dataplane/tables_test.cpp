// Configuration and table operations on a running manager's kernel maps.
#include <bpf/bpf.h>

#include "internal/ebpf/dataplane/kernel_fixture.h"

namespace quarn::ebpf {
namespace {

// The parse result is used unchecked, so pass only valid literals. Masks are written as addresses
// too: "ffff:ffff::" gives 16 bytes with 32 leading ones.
std::vector<uint8_t> Addr(const char* s) { return *ParseAddress(s); }

// Gives each test a manager already started on the default configuration, so no test sees entries
// left in another's manager.
class Tables : public testing::KernelTest {
 protected:
  void SetUp() override {
    testing::KernelTest::SetUp();
    // A skip or fatal failure in the base leaves nothing to start a manager on. GoogleTest then
    // does not run the test body, so the null m_ is not used.
    if (IsSkipped() || HasFatalFailure()) return;
    m_ = &Started(Config());
  }
  // Borrowed from the fixture's Started, so it is not deleted here.
  Manager* m_ = nullptr;
};

// Follows the three address lists from parsing to listing: which spellings are refused, which
// share a key, what adding again keeps, and how limits apply.
TEST_F(Tables, AddressLists) {
  Manager& m = *m_;
  // A list takes single addresses and the /0 wildcards; other networks, surrounding blanks and
  // zone names are refused. The message repeats the input unchanged, hence the two spaces in the
  // next check.
  EXPECT_EQ(m.AddToBlocklist("10.0.0.0/8", 0).message(), "invalid IP: 10.0.0.0/8");
  EXPECT_EQ(m.AddToAllowlist(" 192.0.2.1", 0).message(), "invalid IP:  192.0.2.1");
  EXPECT_EQ(m.RemoveFromEgressBlocklist("fe80::1%qa0").message(), "invalid IP: fe80::1%qa0");

  ASSERT_TRUE(m.AddToBlocklist("::/0", 0).ok());
  ASSERT_TRUE(m.AddToBlocklist("0.0.0.0/0", 0).ok());
  auto l = m.ListBlocklist(0);
  ASSERT_TRUE(l.error.ok());
  // Both wildcard spellings lead to one key, listed in its IPv4 form. Either spelling therefore
  // removes it, as the next removal shows.
  ASSERT_EQ(l.items.size(), 1u);
  EXPECT_EQ(l.items[0].ip, "0.0.0.0/0");
  ASSERT_TRUE(m.RemoveFromBlocklist("::/0").ok());

  // A time to live gives expires_at 60 s after added_at; adding again
  // without one removes it and keeps the hit count.
  ASSERT_TRUE(m.AddToBlocklist("::ffff:192.0.2.2", 60'000'000'000).ok());
  l = m.ListBlocklist(0);
  ASSERT_EQ(l.items.size(), 1u);
  EXPECT_EQ(l.items[0].ip, "192.0.2.2");
  ASSERT_TRUE(l.items[0].expires_at.has_value());
  EXPECT_EQ(*l.items[0].expires_at - l.items[0].added_at, std::chrono::seconds(60));
  Enforce(m);
  int fd = m.ProgramFd("quarn_xdp_firewall");
  // The three dropped runs raise the entry's count to 3, the value expected after the address is
  // added again.
  ASSERT_EQ(testing::TestRun(fd, testing::Build(testing::Frame{}), 3), testing::kXDPDrop);
  ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
  l = m.ListBlocklist(0);
  ASSERT_EQ(l.items.size(), 1u);
  EXPECT_FALSE(l.items[0].expires_at.has_value());
  EXPECT_EQ(l.items[0].hit_count, 3u);
  EXPECT_FALSE(ToJSON(l.items[0]).contains("expires_at"));

  // An expired entry is still listed.
  ASSERT_TRUE(m.AddToEgressBlocklist("2001:db8::9", 1).ok());
  // The lifetime was 1 ns and has passed by now; the listing does not compare the expiry with the
  // clock.
  auto eg = m.ListEgressBlocklist(0);
  ASSERT_EQ(eg.items.size(), 1u);
  EXPECT_EQ(eg.items[0].ip, "2001:db8::9");

  // Removing what is not there gives the loader's error.
  auto e = m.RemoveFromAllowlist("192.0.2.77");
  EXPECT_EQ(e.message(), "delete quarn_allowlist: key does not exist");

  // Limits: a small one stops the walk, a huge one walks what the map holds.
  for (int i = 1; i <= 30; i++) ASSERT_TRUE(m.AddToAllowlist("203.0.113." + std::to_string(i), 0).ok());
  EXPECT_EQ(m.ListAllowlist(7).items.size(), 7u);
  // The huge limit only caps the result; the walk clamps its first batch to 4096 entries. The -1
  // below means the default of 1000, which also exceeds the 30 entries.
  EXPECT_EQ(m.ListAllowlist(2'000'000'000).items.size(), 30u);
  EXPECT_EQ(m.ListAllowlist(-1).items.size(), 30u);
}

// Checks the length rule of country codes and that case is significant. Each method has its own
// error text, so the messages are compared in full.
TEST_F(Tables, Countries) {
  Manager& m = *m_;
  EXPECT_EQ(m.BlockCountry("USA").message(), "invalid country code: USA (must be 2 chars)");
  EXPECT_EQ(m.UnblockCountry("USA").message(), "invalid country code: USA");
  EXPECT_EQ(m.LoadGeoIPEntry(Addr("192.0.2.5"), "U").message(), "invalid country code: U");
  ASSERT_TRUE(m.BlockCountry("US").ok());
  ASSERT_TRUE(m.BlockCountry("us").ok());
  auto l = m.ListBlockedCountries();
  ASSERT_TRUE(l.error.ok());
  // The map hands out its keys in no promised order, so the result is sorted before it is
  // compared.
  std::sort(l.items.begin(), l.items.end());
  EXPECT_EQ(l.items, (std::vector<std::string>{"US", "us"}));
  ASSERT_TRUE(m.UnblockCountry("us").ok());
  // The first removal took the lower-case key, so the second finds nothing, while "US" is still
  // listed afterwards.
  EXPECT_EQ(m.UnblockCountry("us").message(), "delete quarn_geo_blocked: key does not exist");
  EXPECT_EQ(m.ListBlockedCountries().items, std::vector<std::string>{"US"});
}

// Checks how policy text is turned into codes and back, including words the manager does not know,
// then the hit counts and the policy configuration.
TEST_F(Tables, PortPolicies) {
  Manager& m = *m_;
  // Pairs an input with the text expected from the listing. The two differ where a word is an
  // alias or unknown: "deny" comes back as "drop", "TCP" as "any", "sideways" as "ingress" and an
  // empty action as "drop".
  struct Case {
    PortPolicyAPI in;
    const char* proto;
    const char* direction;
    const char* action;
  } cases[] = {
      {{8080, "tcp", "ingress", "deny", 0, 0, "", ""}, "tcp", "ingress", "drop"},
      {{8081, "TCP", "egress", "log", 0, 0, "", ""}, "any", "egress", "log"},
      {{0, "udp", "both", "allow", 0, 0, "", ""}, "udp", "both", "allow"},
      {{53, "udp", "sideways", "", 5000, 9, "x", "y"}, "udp", "ingress", "drop"},
  };
  for (const auto& c : cases) ASSERT_TRUE(m.AddPortPolicy(c.in).ok());
  auto l = m.ListPortPolicies(0);
  ASSERT_TRUE(l.error.ok());
  ASSERT_EQ(l.items.size(), 4u);
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& p : l.items) {
      // Listing order is not fixed, so entries are matched by port; the cases must therefore use
      // different ports.
      if (p.port != c.in.port) continue;
      found = true;
      EXPECT_EQ(p.proto, c.proto);
      EXPECT_EQ(p.direction, c.direction);
      EXPECT_EQ(p.action, c.action);
      EXPECT_EQ(p.hit_count, 0u);  // the input's count is not read
      // The listing does not report a remaining time, even for the policy added with 5000 ms; its
      // expiry shows in expires_at.
      EXPECT_EQ(p.ttl_ms, 0);
      EXPECT_FALSE(p.added_at.empty());
      EXPECT_EQ(p.added_at.find('.'), std::string::npos);  // whole seconds
      EXPECT_EQ(p.expires_at.empty(), c.in.ttl_ms == 0);
    }
    EXPECT_TRUE(found) << c.in.port;
  }
  // An unknown direction becomes ingress on removal as it does on adding, so this deletes the
  // policy added with "sideways". The same removal spelled out then finds nothing.
  ASSERT_TRUE(m.RemovePortPolicy(53, "udp", "nowhere").ok());
  EXPECT_FALSE(m.RemovePortPolicy(53, "udp", "ingress").ok());
  EXPECT_EQ(m.ListPortPolicies(1).items.size(), 1u);

  // Hit counts carry over a re-add.
  ASSERT_TRUE(m.UpdatePortPolicyConfig({true, "allow", "allow"}).ok());
  int fd = m.ProgramFd("quarn_xdp_firewall");
  testing::Frame f;
  f.dport = 8080;
  // Four packets to port 8080 match the tcp ingress policy, so its count is 4 when the policy is
  // replaced below.
  testing::TestRun(fd, testing::Build(f), 4);
  ASSERT_TRUE(m.AddPortPolicy({8080, "tcp", "ingress", "allow", 0, 0, "", ""}).ok());
  for (const auto& p : m.ListPortPolicies(0).items)
    if (p.port == 8080) {
      EXPECT_EQ(p.hit_count, 4u);
    }

  EXPECT_EQ(*m.GetPortPolicyConfig(), (PortPolicyConfigAPI{true, "allow", "allow"}));
  ASSERT_TRUE(m.UpdatePortPolicyConfig({false, "Deny", "deny"}).ok());
  // Action words are matched by exact case: "Deny" is read as allow, while "deny" is kept.
  EXPECT_EQ(*m.GetPortPolicyConfig(), (PortPolicyConfigAPI{false, "allow", "deny"}));
}

// Checks that records survive a write and a read, and what the getters answer before a first
// write.
TEST_F(Tables, ConfigRecords) {
  Manager& m = *m_;
  // The two prefixes come from two layers: GetConfig adds the first and the map's own error
  // supplies the rest. GetFullConfig hides this same failure behind default values.
  EXPECT_EQ(m.GetPortScanConfig().error().message(), "portscan config lookup: lookup quarn_portscan_config: key does not exist");
  auto full = m.GetFullConfig();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->port_scan, PortScanConfigAPI{});
  EXPECT_TRUE(full->global.monitor_only);

  ASSERT_TRUE(m.UpdatePortScanConfig({false, 5000, 20, true}).ok());
  // A disabled port scan record reads back as the default, so the 5000, 20 and true written with
  // it are not returned. The enabled record below returns each of its values.
  EXPECT_EQ(*m.GetPortScanConfig(), PortScanConfigAPI{});
  ASSERT_TRUE(m.UpdatePortScanConfig({true, 1500, 20, true}).ok());
  EXPECT_EQ(*m.GetPortScanConfig(), (PortScanConfigAPI{true, 1500, 20, true}));

  FullConfigAPI f;
  f.global.enabled = true;
  f.global.max_payload_bytes = 1400;
  f.rate = {250, 5, 6, 7, 8, 9, true};
  f.anomaly = {true, false, false, true};
  f.port_scan = {true, 3000, 10, false};
  ASSERT_TRUE(m.UpdateFullConfig(f).ok());
  // A full round trip needs port_scan enabled here, as a disabled section would not return its
  // values.
  EXPECT_EQ(*m.GetFullConfig(), f);
  EXPECT_EQ(m.GetStatus().config, f);
}

// Objects without some maps: operations name the missing map; a listing of
// a map that is absent gives only the error; the geo tries are optional.
TEST_F(Tables, MissingMaps) {
  // The fixture's first manager is stopped before another is started on different objects.
  m_->Stop();
  Manager& m = Started(Config("xdp_firewall_noconfig.o", "tc_noprogs.o"));
  FullConfigAPI f;
  f.global.enabled = true;
  EXPECT_EQ(m.UpdateFullConfig(f).message(), "global: config map not loaded");
  EXPECT_EQ(m.GetFullConfig().error().message(), "config map not loaded");
  // Missing configuration maps make the operations fail but do not stop the manager.
  EXPECT_TRUE(m.GetStatus().running);


  // Without the rate map the rate section fails after the global one was
  // written; without the IPv6 trie an IPv6 network is silently not written.
  m.Stop();
  Manager& partial = Started(Config("xdp_firewall_partial.o", "tc.o"));
  f.global.max_payload_bytes = 900;
  EXPECT_EQ(partial.UpdateFullConfig(f).message(), "rate: rate config map not loaded");
  // The global section was written before the rate section failed, and it is not rolled back.
  EXPECT_EQ(partial.GetGlobalConfig()->max_payload_bytes, 900u);
  auto got = partial.GetFullConfig();
  ASSERT_TRUE(got.ok());
  // The full configuration fills the missing section with defaults, while the direct getter below
  // reports the missing map.
  EXPECT_EQ(got->rate, RateConfigAPI{});
  EXPECT_EQ(partial.GetRateConfig().error().message(), "rate config map not loaded");
  EXPECT_TRUE(partial.LoadGeoCIDR(Addr("2001:db8::"), Addr("ffff:ffff::")).ok());
  EXPECT_TRUE(partial.LoadGeoCIDR(Addr("192.0.2.0"), Addr("255.255.255.0")).ok());
  partial.ClearGeoCIDRs();
  auto s = partial.GetStatus();
  ASSERT_TRUE(s.config.has_value());
  EXPECT_EQ(s.config->rate, RateConfigAPI{});
}

// Loads networks into both tries and judges them by what the program does with packets, covering
// prefix lengths, clearing and loading again.
TEST_F(Tables, GeoCIDRs) {
  Manager& m = *m_;
  ASSERT_TRUE(m.LoadGeoCIDR(Addr("192.0.2.0"), Addr("255.255.255.0")).ok());
  ASSERT_TRUE(m.LoadGeoCIDR(Addr("2001:db8::"), Addr("ffff:ffff::")).ok());
  ASSERT_TRUE(m.LoadGeoCIDR(Addr("198.51.100.0"), Addr("255.0.255.0")).ok());  // not a run of ones: /0
  // The tries are read back through the program.
  auto g = m.GetGlobalConfig();
  g->enable_geoblock = true;
  g->monitor_only = false;
  ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
  int fd = m.ProgramFd("quarn_xdp_firewall");
  testing::Frame f;
  f.src = "203.0.113.1";
  EXPECT_EQ(testing::TestRun(fd, testing::Build(f)), testing::kXDPDrop);  // the /0 entry covers all
  m.ClearGeoCIDRs();
  EXPECT_EQ(testing::TestRun(fd, testing::Build(f)), testing::kXDPPass);
  ASSERT_TRUE(m.LoadGeoCIDR(Addr("192.0.2.0"), Addr("255.255.255.0")).ok());
  f.src = "192.0.2.77";
  EXPECT_EQ(testing::TestRun(fd, testing::Build(f)), testing::kXDPDrop);
  f.src = "192.0.3.1";
  EXPECT_EQ(testing::TestRun(fd, testing::Build(f)), testing::kXDPPass);
  // The mask has 32 ones, so only 2001:db8 has to match and the third group, 1, does not matter.
  f.src = "2001:db8:1::5";
  f.dst = "2001:db8::1";
  ASSERT_TRUE(m.LoadGeoCIDR(Addr("2001:db8::"), Addr("ffff:ffff::")).ok());
  EXPECT_EQ(testing::TestRun(fd, testing::Build(f)), testing::kXDPDrop);
}

// Checks the order and the repeatability of recent events, then the limits and field conversions
// of the connection listing.
TEST_F(Tables, ListingsAndRecentEvents) {
  Manager& m = *m_;
  EXPECT_TRUE(m.DrainRecentEvents(3).empty());
  Enforce(m);
  ASSERT_TRUE(m.AddToBlocklist("198.51.100.1", 0).ok());
  ASSERT_TRUE(m.AddToBlocklist("198.51.100.2", 0).ok());
  int fd = m.ProgramFd("quarn_xdp_firewall");
  testing::Frame a, b;
  a.src = "198.51.100.1";
  b.src = "198.51.100.2";
  testing::TestRun(fd, testing::Build(a));
  // Events reach the manager some time after the packet has run. Waiting for the first before
  // sending the second fixes their order for the checks below.
  ASSERT_TRUE(testing::WaitUntil([&] { return m.DrainRecentEvents(3).size() == 1; }));
  testing::TestRun(fd, testing::Build(b));
  ASSERT_TRUE(testing::WaitUntil([&] { return m.DrainRecentEvents(3).size() == 2; }));
  auto ev = m.DrainRecentEvents(3);
  EXPECT_EQ(ev[0].src_ip, "198.51.100.2");  // newest first
  EXPECT_EQ(ev[1].src_ip, "198.51.100.1");
  EXPECT_EQ(m.DrainRecentEvents(3).size(), 2u);  // nothing removed

  // Connections: 150 flows; default limit 100, negative too, 2,000 gives all.
  for (int i = 0; i < 150; i++) {
    testing::Frame f;
    // A new source port makes each packet a flow of its own, from 20000 to 20149, so 150 entries
    // are expected.
    f.sport = static_cast<uint16_t>(20000 + i);
    f.dport = 443;
    ASSERT_EQ(testing::TestRun(fd, testing::Build(f)), testing::kXDPPass);
  }
  EXPECT_EQ(m.ListConnections(0).items.size(), 100u);
  EXPECT_EQ(m.ListConnections(-5).items.size(), 100u);
  auto all = m.ListConnections(2000);
  ASSERT_TRUE(all.error.ok());
  EXPECT_EQ(all.items.size(), 150u);
  for (const auto& c : all.items) {
    // These port checks also cover the byte swap in ListConnections; an unswapped 443 would read
    // as 47873 on a little-endian machine.
    EXPECT_EQ(c.dst_port, 443);
    EXPECT_GE(c.src_port, 20000);
    EXPECT_EQ(c.state, "established");
  }
}

}  // namespace
}  // namespace quarn::ebpf
