// The BPF programs' logic, through crafted frames (bpf_prog_test_run_opts)
// and real packets on a veth pair in private namespaces.
#include <arpa/inet.h>
#include <unistd.h>

#include <functional>

#include "internal/ebpf/dataplane/kernel_fixture.h"

namespace quarn::ebpf {
namespace {

using testing::Build;
using testing::Frame;
using testing::kTCOk;
using testing::kTCShot;
using testing::kXDPDrop;
using testing::kXDPPass;
using testing::TestRun;
using testing::WaitUntil;

// Turns an address literal into the byte form that the geo calls take. The parse result is
// dereferenced unchecked, so pass only text that is known to parse.
std::vector<uint8_t> Addr(const char* s) { return *ParseAddress(s); }

// Groups the tests that inject frames straight into a program's fd. Such a run executes that one
// program and nothing behind it, so a frame that passes XDP does not go on to TC by itself.
class Programs : public testing::KernelTest {};

// Table-driven: for each case a manager is started, the setup is applied to the running programs,
// and one frame is judged twice, first with the program's shortcuts and then with them defeated.
// Both verdicts must equal want.
TEST_F(Programs, XDPChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Manager&)> setup;
    Frame frame;
    int want;
    // The kernel reports the return value of the last run, so with 200 runs want is the verdict on
    // the 200th packet. The limits in the table allow 60 packets or SYNs a window (1 per second
    // over 60000 ms), which 200 runs clearly exceed.
    unsigned repeat = 1;
  };
  Frame tcp;  // 192.0.2.2:40000 -> 192.0.2.1:80, ACK
  Frame syn = tcp;
  syn.flags = 0x02;
  Frame v6 = tcp;
  v6.src = "2001:db8::2";
  v6.dst = "2001:db8::1";
  Frame arp;
  arp.arp = true;
  Frame big = tcp;
  big.payload = 200;
  Frame geo = tcp;
  geo.src = "198.51.100.9";

  // The lambda keeps the bare pointer, so ip has to outlive the case; the string literals passed
  // below do. A lifetime of 0 is used for entries that must not expire during the test.
  auto block = [](const char* ip) { return [ip](Manager& m) { ASSERT_TRUE(m.AddToBlocklist(ip, 0).ok()); }; };
  // Switches to enforce mode before f runs, so f may still change the global configuration without
  // being overwritten. Without enforce mode a matching frame passes, as the monitor mode case
  // shows.
  auto enforce = [](std::function<void(Manager&)> f) {
    return [f](Manager& m) {
      testing::KernelTest::Enforce(m);
      f(m);
    };
  };
  // Starts from the current configuration and changes two fields, so the other settings keep their
  // values. Geo blocking has to be switched on here: with it off, a loaded range has no effect, as
  // a later case checks.
  auto geoblock = [](Manager& m) {
    auto g = m.GetGlobalConfig();
    g->monitor_only = false;
    g->enable_geoblock = true;
    ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
  };
  // Builds a port policy setup: deny_default chooses the ingress default, and the egress default
  // stays allow. A null action adds no rule, so the default alone decides. The returned lambda
  // copies its arguments because it runs after this call has ended.
  auto policies = [](bool deny_default, const char* action) {
    return [=](Manager& m) {
      testing::KernelTest::Enforce(m);
      ASSERT_TRUE(m.UpdatePortPolicyConfig({true, deny_default ? "deny" : "allow", "allow"}).ok());
      if (action) {
        ASSERT_TRUE(m.AddPortPolicy({80, "tcp", "ingress", action, 0, 0, "", ""}).ok());
      }
    };
  };

  const Case cases[] = {
      {"arp passes", enforce(block("0.0.0.0/0")), arp, kXDPPass},
      {"benign passes", enforce([](Manager&) {}), tcp, kXDPPass},
      {"blocklisted source dropped", enforce(block("192.0.2.2")), tcp, kXDPDrop},
      {"monitor mode passes", block("192.0.2.2"), tcp, kXDPPass},
      {"wildcard blocks every source", enforce(block("::/0")), v6, kXDPDrop},
      {"ipv6 source dropped", enforce(block("2001:db8::2")), v6, kXDPDrop},
      {"allowlist beats blocklist",
       enforce([](Manager& m) {
         // The source is on both lists, so a pass can only come from the allowlist winning. The
         // order of adding is not what decides.
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
         ASSERT_TRUE(m.AddToAllowlist("192.0.2.2", 0).ok());
       }),
       tcp, kXDPPass},
      {"expired entry passes", enforce([](Manager& m) { ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 1).ok()); }), tcp,
       kXDPPass},
      {"geo by entry",
       [=](Manager& m) {
         // A drop by entry needs three things together: geo blocking on, an entry that ties the
         // address to a country, and that country blocked.
         geoblock(m);
         ASSERT_TRUE(m.LoadGeoIPEntry(Addr("198.51.100.9"), "ZZ").ok());
         ASSERT_TRUE(m.BlockCountry("ZZ").ok());
       },
       geo, kXDPDrop},
      {"geo entry of an open country",
       [=](Manager& m) {
         // The address belongs to YY, which is not blocked, while its /24 is loaded as a blocked
         // range. The frame still passes, so an exact entry takes precedence over the range; the
         // next case drops the same source by the range alone.
         geoblock(m);
         ASSERT_TRUE(m.LoadGeoIPEntry(Addr("198.51.100.9"), "YY").ok());
         ASSERT_TRUE(m.BlockCountry("ZZ").ok());
         ASSERT_TRUE(m.LoadGeoCIDR(Addr("198.51.100.0"), Addr("255.255.255.0")).ok());
       },
       geo, kXDPPass},
      {"geo by /24",
       [=](Manager& m) {
         geoblock(m);
         ASSERT_TRUE(m.LoadGeoCIDR(Addr("198.51.100.0"), Addr("255.255.255.0")).ok());
       },
       geo, kXDPDrop},
      {"geo off ignores the tries",
       enforce([](Manager& m) { ASSERT_TRUE(m.LoadGeoCIDR(Addr("198.51.100.0"), Addr("255.255.255.0")).ok()); }),
       geo, kXDPPass},
      {"port policy drop", policies(false, "drop"), tcp, kXDPDrop},
      {"port policy allow under deny default", policies(true, "allow"), tcp, kXDPPass},
      {"deny default", policies(true, nullptr), tcp, kXDPDrop},
      {"payload size",
       enforce([](Manager& m) {
         // The big frame carries 200 bytes of payload, twice this limit, while its addresses and
         // port match no other rule of the case.
         auto g = m.GetGlobalConfig();
         g->max_payload_bytes = 100;
         ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
       }),
       big, kXDPDrop},
      {"port scan",
       enforce([](Manager& m) { ASSERT_TRUE(m.UpdatePortScanConfig({true, 10000, 0, true}).ok()); }), syn, kXDPPass},
      {"rate limit in drop mode",
       enforce([](Manager& m) { ASSERT_TRUE(m.UpdateRateConfig({60000, 1, 0, 0, 0, 0, true}).ok()); }), tcp,
       kXDPDrop, 200},
      {"rate limit in log mode",
       enforce([](Manager& m) { ASSERT_TRUE(m.UpdateRateConfig({60000, 1, 0, 0, 0, 0, false}).ok()); }), tcp,
       kXDPPass, 200},
      {"syn flood",
       enforce([](Manager& m) { ASSERT_TRUE(m.UpdateRateConfig({60000, 0, 0, 1, 0, 0, true}).ok()); }), syn,
       kXDPDrop, 200},
      {"block list emptied again passes",
       enforce([](Manager& m) {
         // Takes the list from two entries back to none. The program has a shortcut driven by an
         // entry count, so the count must follow removals as well as additions, including this one
         // that ends at zero.
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.9", 0).ok());
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
         ASSERT_TRUE(m.RemoveFromBlocklist("192.0.2.2").ok());
         ASSERT_TRUE(m.RemoveFromBlocklist("192.0.2.9").ok());
       }),
       tcp, kXDPPass},
      {"block list entry back after emptied",
       enforce([](Manager& m) {
         // Goes from one entry to none and back to one. If the hint stayed at empty after the
         // removal, the program would skip the list and the frame would pass.
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
         ASSERT_TRUE(m.RemoveFromBlocklist("192.0.2.2").ok());
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
       }),
       tcp, kXDPDrop},
      {"allow list emptied: the block list decides",
       enforce([](Manager& m) {
         ASSERT_TRUE(m.AddToAllowlist("192.0.2.2", 0).ok());
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
         ASSERT_TRUE(m.RemoveFromAllowlist("192.0.2.2").ok());
       }),
       tcp, kXDPDrop},
      {"configuration changed after start",
       enforce([](Manager& m) {
         // Switches monitor mode on through one call and off through another. The verdict must
         // follow the last write, so a copy of the configuration left over from the first update
         // would show as a pass. The other three configurations are read back and written
         // unchanged.
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
         auto g = m.GetGlobalConfig();
         g->monitor_only = true;
         ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
         g->monitor_only = false;
         ASSERT_TRUE(m.UpdateFullConfig({*g, *m.GetRateConfig(), *m.GetAnomalyConfig(), *m.GetPortScanConfig()}).ok());
       }),
       tcp, kXDPDrop},
      {"disabled passes",
       [](Manager& m) {
         // Monitor mode is off and the source is listed, so the pass can come only from enabled
         // being false.
         ASSERT_TRUE(m.AddToBlocklist("192.0.2.2", 0).ok());
         auto g = m.GetGlobalConfig();
         g->enabled = false;
         g->monitor_only = false;
         ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
       },
       tcp, kXDPPass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    // The pointer difference is the case's index, so case 3 gets a path ending in -3. Separate pin
    // paths keep one case's lists and counters out of the next.
    cfg.PinPath = pin_ + "-" + std::to_string(&c - cases);
    Manager& m = NewManager(cfg);
    ASSERT_TRUE(m.Start(ctx_).ok());
    // Setup runs after Start because the cases are about changes made to programs already loaded.
    c.setup(m);
    int fd = m.ProgramFd("quarn_xdp_firewall");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TestRun(fd, Build(c.frame), c.repeat), c.want);
    // The same verdict without the program's shortcuts: the configuration
    // read from the four maps (copy marked stale) and every list looked up.
    int hints = testing::ProgramMapFd(fd, "quarn_list_hints");
    ASSERT_GE(hints, 0);
    const uint32_t stale = 1, all = 1;
    uint32_t idx = QUARN_HINT_CONFIG_SEQ;
    ASSERT_EQ(bpf_map_update_elem(hints, &idx, &stale, BPF_ANY), 0);
    // A count of 1 claims that the list has entries even where it is empty. That must cost no more
    // than a lookup that finds nothing, so the verdict may not change.
    for (uint32_t i : {QUARN_HINT_BLOCKLIST_ENTRIES, QUARN_HINT_ALLOWLIST_ENTRIES, QUARN_HINT_GEOIP_ENTRIES})
      ASSERT_EQ(bpf_map_update_elem(hints, &i, &all, BPF_ANY), 0);
    close(hints);
    // This run continues with the per-source state of the first one. That is harmless to the rate
    // cases, whose counts are already past the limit of 60 and whose window lasts a minute.
    EXPECT_EQ(TestRun(fd, Build(c.frame), c.repeat), c.want) << "without the shortcuts";
    m.Stop();
    // Stop must also remove the pin directory, or pinned objects would outlive the manager.
    EXPECT_FALSE(nettest::PathExists(cfg.PinPath));
  }
}

// Rate limits at their boundaries, judged alike from the manager's copy of
// the configuration (thresholds worked out once) and from the maps (copy
// marked stale: the program works them out), including where the 64-bit
// products wrap as they always did. Each run gets fresh per-source state.
TEST_F(Programs, RateLimitsAlikeFromCopyAndMaps) {
  struct Case {
    const char* name;
    RateConfigAPI rate;
    uint8_t flags;
    // Counted from 0, so it is also the number of packets that pass first: 60 means packets 0 to
    // 59 pass and packet 60 is dropped.
    int first_drop;  // index of the first dropped packet
  };
  // The allowance is rate times window plus burst: 10 per second over 1000 ms plus 5 gives 15
  // packets, and 3 plus 2 gives 5 SYNs. A plain frame is 14 + 20 + 20 = 54 bytes, so ten frames
  // use up exactly 540 bytes and the eleventh exceeds them. With 549 bytes ten frames still fit,
  // as 594 would be too many.
  const Case cases[] = {
      {"packets: 1/s over a minute", {60000, 1, 0, 0, 0, 0, true}, 0x10, 60},
      {"packets with burst", {1000, 10, 0, 0, 5, 0, true}, 0x10, 15},
      {"bytes: ten 54-byte frames", {1000, 0, 540, 0, 0, 0, true}, 0x10, 10},
      {"syns with burst", {1000, 0, 0, 3, 0, 2, true}, 0x02, 5},
      // 12738873 * 2^33 ms in ns wraps to 549755813888: 549 bytes a window.
      {"bytes: wrapped product", {1ull << 33, 0, 12738873, 0, 0, 0, true}, 0x10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool from_maps : {false, true}) {
      SCOPED_TRACE(from_maps ? "from the maps" : "from the copy");
      auto cfg = Config();
      // Both modes of a case need their own path, such as -0c and -0m. Packets counted in the
      // first mode would otherwise make the second one drop too early.
      cfg.PinPath = pin_ + "-" + std::to_string(&c - cases) + (from_maps ? "m" : "c");
      Manager& m = NewManager(cfg);
      ASSERT_TRUE(m.Start(ctx_).ok());
      Enforce(m);
      ASSERT_TRUE(m.UpdateRateConfig(c.rate).ok());
      int fd = m.ProgramFd("quarn_xdp_firewall");
      if (from_maps) {
        // This name has 16 characters and the kernel keeps 15, so the helper compares the
        // shortened form. The mark is written after the last configuration update, so that no
        // update follows it.
        int hints = testing::ProgramMapFd(fd, "quarn_list_hints");
        ASSERT_GE(hints, 0);
        const uint32_t idx = QUARN_HINT_CONFIG_SEQ, stale = 1;
        ASSERT_EQ(bpf_map_update_elem(hints, &idx, &stale, BPF_ANY), 0);
        close(hints);
      }
      Frame f;
      f.flags = c.flags;
      auto frame = Build(f);
      int first_drop = -1;
      // Stops at the first drop and allows one packet more than expected. An early drop gives a
      // smaller index, a drop one packet late gives first_drop + 1, and none at all leaves -1. The
      // runs must fit into one window, which is one second in three of the cases.
      for (int i = 0; i <= c.first_drop + 1 && first_drop < 0; i++)
        if (TestRun(fd, frame) == kXDPDrop) first_drop = i;
      EXPECT_EQ(first_drop, c.first_drop);
      m.Stop();
    }
  }
}

// A port scan: distinct SYN ports from one source beyond the limit.
TEST_F(Programs, PortScanCountsDistinctPorts) {
  Manager& m = Started(Config());
  Enforce(m);
  // The values are enabled, a window of 60000 ms, a limit of 3 distinct ports, and dropping
  // switched on.
  ASSERT_TRUE(m.UpdatePortScanConfig({true, 60000, 3, true}).ok());
  int fd = m.ProgramFd("quarn_xdp_firewall");
  Frame syn;
  syn.flags = 0x02;
  std::vector<int> got;
  // The repeated 1001 must not count again. The distinct ports seen are 1, 2, 2, 3, 4 and 5, so
  // with a limit of 3 the drops begin at 1003, the fifth frame.
  for (uint16_t port : {1000, 1001, 1001, 1002, 1003, 1004}) {
    syn.dport = port;
    got.push_back(TestRun(fd, Build(syn)));
  }
  EXPECT_EQ(got, (std::vector<int>{kXDPPass, kXDPPass, kXDPPass, kXDPPass, kXDPDrop, kXDPDrop}));
  auto metrics = m.ReadMetrics();
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->counters.PortScanDrops, 2u);
}

// Entries of a map, by walking its keys.
size_t MapEntries(int fd, size_t key_size) {
  std::vector<uint8_t> key(key_size), next(key_size);
  size_t n = 0;
  // A null key asks for the first key of the map. Any failure of the call ends the walk, the
  // normal one being that no key follows the last.
  const void* at = nullptr;
  while (bpf_map_get_next_key(fd, at, next.data()) == 0) {
    ++n;
    // The previous key goes into its own buffer, since the call reads it while writing the next
    // one. If that key has been evicted meanwhile, a hash map starts again from its first key, so
    // count only while no frames are being run.
    key = next;
    at = key.data();
  }
  return n;
}

// Builds the key as the programs store it, with the address in network byte order. Fields not set
// here stay zero, because a BPF hash map compares the whole key byte by byte.
IPKey V6Key(const char* text) {
  IPKey k{};
  k.Family = QUARN_FAMILY_V6;
  inet_pton(AF_INET6, text, k.Addr);
  return k;
}

// A flood of distinct sources, more than the per-source tables hold, cannot
// switch the limits off: the tables make room, and a source that comes
// afterwards is still rate-limited, and still held in every per-source table
// (rate, SYN, port scan, connections, bandwidth).
TEST_F(Programs, FloodOfSourcesLeavesNewSourcesLimitedAndTracked) {
  Manager& m = Started(Config());
  Enforce(m);
  ASSERT_TRUE(m.UpdateRateConfig({10000, 1, 0, 1, 0, 0, true}).ok());  // 10 packets, 10 SYNs per 10 s
  // The flood sends one SYN to one port per source, so it stays below this limit of 3 ports and
  // below the rate limits. All its frames must pass.
  ASSERT_TRUE(m.UpdatePortScanConfig({true, 60000, 3, true}).ok());
  int xdp = m.ProgramFd("quarn_xdp_firewall"), tc = m.ProgramFd("quarn_tc_ingress");
  ASSERT_GE(xdp, 0);
  ASSERT_GE(tc, 0);

  // 70,000 sources of one /64, one SYN each, through XDP and TC ingress.
  constexpr uint32_t kFlood = 70000;
  Frame syn;
  syn.src = "2001:db8:1::";
  syn.dst = "2001:db8::1";
  syn.flags = 0x02;
  auto frame = Build(syn);
  constexpr size_t kSrcLow = 14 + 8 + 12;  // the source address's last 4 bytes
  // Rewrites the last four address bytes in place, giving 2001:db8:1::1, ::2 and so on. Both
  // programs are run because the bandwidth table belongs to TC and the others are reached through
  // XDP.
  for (uint32_t i = 1; i <= kFlood; ++i) {
    uint32_t low = htonl(i);
    std::memcpy(&frame[kSrcLow], &low, 4);
    ASSERT_EQ(TestRun(xdp, frame), kXDPPass) << i;
    ASSERT_EQ(TestRun(tc, frame), kTCOk) << i;
  }
  struct Table {
    const char* name;
    int prog;
    size_t key_size;
    int fd = -1;
  };
  // Each table is looked up through a program that uses it. The fds opened in the loop below stay
  // open for the lookups at the end, where they are closed.
  Table tables[] = {{"quarn_rate_state", xdp, sizeof(IPKey)},
                    {"quarn_syn_state", xdp, sizeof(IPKey)},
                    {"quarn_portscan", xdp, sizeof(IPKey)},
                    {"quarn_conntrack", xdp, sizeof(ConnKey)},
                    {"quarn_bandwidth", tc, sizeof(IPKey)}};
  for (auto& t : tables) {
    t.fd = testing::ProgramMapFd(t.prog, t.name);
    ASSERT_GE(t.fd, 0) << t.name;
    // With 70,000 sources offered and at most 65,536 entries expected, some must have been
    // evicted. How many remain at a given moment is not fixed, so a range is checked instead of an
    // exact count.
    size_t held = MapEntries(t.fd, t.key_size);
    EXPECT_GT(held, 32768u) << t.name << ": the flood filled it";
    EXPECT_LE(held, 65536u) << t.name;
  }

  // A new source: 10 packets pass, the 11th and later are dropped.
  Frame next;
  next.src = "2001:db8:2::7";
  next.dst = "2001:db8::1";
  next.flags = 0x02;
  std::vector<int> got;
  for (int i = 0; i < 14; ++i) {
    // Just the first packet is a SYN. The ACKs count against the packet limit but not the SYN
    // limit, so the drops from the 11th packet on come from the packet limit.
    got.push_back(TestRun(xdp, Build(next)));
    next.flags = 0x10;  // then ACKs of the same flow
  }
  // The XDP runs do not reach TC, so this run is what puts the new source into the bandwidth
  // table.
  EXPECT_EQ(TestRun(tc, Build(next)), kTCOk);
  std::vector<int> want(10, kXDPPass);
  want.resize(14, kXDPDrop);
  EXPECT_EQ(got, want);

  // And it is held everywhere.
  IPKey src = V6Key("2001:db8:2::7");
  ConnKey flow{};
  flow.Src = src;
  flow.Dst = V6Key("2001:db8::1");
  // The ports are stored as they stand in the packet, in network byte order. 40000 and 80 are the
  // defaults of Frame, which the new source's packets kept.
  flow.Sport = htons(40000);
  flow.Dport = htons(80);
  flow.Proto = IPPROTO_TCP;
  for (auto& t : tables) {
    // The lookup copies a whole table value into this buffer, so it must be at least as large as
    // the biggest value among these tables.
    std::vector<uint8_t> value(512);
    const void* key = t.key_size == sizeof(ConnKey) ? static_cast<const void*>(&flow) : &src;
    if (std::string_view(t.name) == "quarn_conntrack") {
      // Conntrack runs after the limits: only the 10 packets that passed.
      EXPECT_EQ(bpf_map_lookup_elem(t.fd, key, value.data()), 0) << t.name;
      ConnVal v{};
      std::memcpy(&v, value.data(), sizeof v);
      EXPECT_EQ(v.Packets, 10u);
    } else {
      EXPECT_EQ(bpf_map_lookup_elem(t.fd, key, value.data()), 0) << t.name;
    }
    close(t.fd);
  }
  // The limit lies above the 65,536 entries checked earlier, so the listing cannot be cut off
  // before it reaches the new source.
  auto conns = m.ListConnections(70000);
  ASSERT_TRUE(conns.error.ok());
  bool listed = false;
  for (const auto& c : conns.items) listed = listed || c.src_ip == "2001:db8:2::7";
  EXPECT_TRUE(listed) << "the connection listing shows the new source";
}

TEST_F(Programs, TCChecks) {
  Manager& m = Started(Config());
  Enforce(m);
  int in = m.ProgramFd("quarn_tc_ingress"), out = m.ProgramFd("quarn_tc_egress");
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  Frame reply;  // 192.0.2.1:80 -> 192.0.2.2:40000
  reply.src = "192.0.2.1";
  reply.dst = "192.0.2.2";
  reply.sport = 80;
  reply.dport = 40000;
  EXPECT_EQ(TestRun(out, Build(reply)), kTCOk);
  ASSERT_TRUE(m.AddToEgressBlocklist("192.0.2.2", 0).ok());
  EXPECT_EQ(TestRun(out, Build(reply)), kTCShot);
  // The block is lifted before the policy is tested, so that the next drop has one possible cause
  // and the exact counters below add up.
  ASSERT_TRUE(m.RemoveFromEgressBlocklist("192.0.2.2").ok());
  // The third value is the egress default. The reply to port 40000 is dropped by it until a rule
  // for that port allows it.
  ASSERT_TRUE(m.UpdatePortPolicyConfig({true, "allow", "deny"}).ok());
  EXPECT_EQ(TestRun(out, Build(reply)), kTCShot);
  ASSERT_TRUE(m.AddPortPolicy({40000, "any", "both", "allow", 0, 0, "", ""}).ok());
  EXPECT_EQ(TestRun(out, Build(reply)), kTCOk);

  // Anomalies: Xmas, null and FIN-only scans; drop only with the drop action.
  Frame scan;
  // 0x29 is FIN, PSH and URG together (0x01 + 0x08 + 0x20).
  for (uint8_t flags : {0x29, 0x00, 0x01}) {
    scan.flags = flags;
    EXPECT_EQ(TestRun(in, Build(scan)), kTCOk) << int(flags);  // default action: log
  }
  ASSERT_TRUE(m.UpdateAnomalyConfig({true, true, true, true}).ok());
  for (uint8_t flags : {0x29, 0x00, 0x01}) {
    scan.flags = flags;
    EXPECT_EQ(TestRun(in, Build(scan)), kTCShot) << int(flags);
  }
  // SYN with ACK is an ordinary handshake reply, so it must pass even while anomalies are dropped.
  scan.flags = 0x12;
  EXPECT_EQ(TestRun(in, Build(scan)), kTCOk);

  auto metrics = m.ReadMetrics();
  ASSERT_TRUE(metrics.ok());
  // One reply fell to the blocklist, one to the deny default, and three scans to the drop action.
  // The three scans that were merely logged must not count as drops. TxPackets has a floor of 4
  // for the four replies run through egress.
  EXPECT_EQ(metrics->counters.EgressIPDrops, 1u);
  EXPECT_EQ(metrics->counters.PortPolicyDrops, 1u);
  EXPECT_EQ(metrics->counters.PortScanDrops, 3u);
  EXPECT_GE(metrics->counters.TxPackets, 4u);
  auto bw = m.ListBandwidth(0);
  ASSERT_TRUE(bw.error.ok());
  bool seen = false;
  for (const auto& b : bw.items)
    if (b.ip == "192.0.2.2") seen = b.egress_packets >= 2;
  EXPECT_TRUE(seen);
}

// Real packets from the peer namespace.
class Veth : public testing::KernelTest {
 protected:
  // UDP datagrams from src to the agent; how many arrived at the agent.
  // Arrivals are awaited up to 5 s in all; with expect_none the window is
  // 500 ms, ample on a veth, where nothing is queued.
  int SendToAgent(const char* src, int count, int* src_port = nullptr, bool expect_none = false) {
    int port = 0;
    // The socket is bound before the peer sends, so datagrams wait in it until they are read. Port
    // 0 lets the system choose, and the chosen port comes back through the argument.
    auto fd = nettest::BindUDP(nettest::VethPair::kAgentV4, port);
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return -1;
    auto e = veth_->InPeer([&] {
      auto err = nettest::SendUDP(src, nettest::VethPair::kAgentV4, port, "hello", count, src_port ? 41234 : 0);
      EXPECT_TRUE(err.ok()) << err.message();
    });
    EXPECT_TRUE(e.ok()) << e.message();
    if (src_port) *src_port = 41234;
    int got = 0;
    // One deadline covers the whole loop: each receive gets the time still left, so slow arrivals
    // cannot add up to more than the limit. An empty result means that nothing came in time, which
    // is why the payload must not be empty.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(expect_none ? 500 : 5000);
    while (got < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || nettest::ReceiveUDP(*fd, static_cast<int>(left.count())).empty()) break;
      got++;
    }
    close(*fd);
    return got;
  }
  int SendToAgentExpectingNone(const char* src, int count) { return SendToAgent(src, count, nullptr, true); }
};

TEST_F(Veth, BlocklistDropsInEnforceAndLogsInMonitor) {
  ASSERT_TRUE(veth_->AddPeerSource("203.0.113.5").ok());
  Manager& m = Started(Config());
  auto st = m.GetStatus();
  EXPECT_TRUE(st.xdp_attached);
  EXPECT_TRUE(st.tc_ingress_attached);
  EXPECT_TRUE(st.tc_egress_attached);
  // Shows that this source gets through before it is listed, so the silence after blocking is due
  // to the list.
  EXPECT_GT(SendToAgent("203.0.113.5", 3), 0);  // not listed yet

  ASSERT_TRUE(m.AddToBlocklist("203.0.113.5", 0).ok());
  Enforce(m);
  EXPECT_EQ(SendToAgentExpectingNone("203.0.113.5", 5), 0);
  // Counters and events are awaited, as they may become visible after the packets were handled.
  ASSERT_TRUE(WaitUntil([&] {
    auto mm = m.ReadMetrics();
    return mm.ok() && mm->counters.BlocklistDrops >= 5;
  }));
  auto mm = m.ReadMetrics();
  EXPECT_GE(mm->counters.DroppedPackets, 5u);
  auto list = m.ListBlocklist(0);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_GE(list.items[0].hit_count, 5u);
  ASSERT_TRUE(WaitUntil([&] { return !m.DrainRecentEvents(1).empty(); }));
  // Asks again for the event just seen, so the call must leave events in place in spite of its
  // name.
  Event e = m.DrainRecentEvents(1)[0];
  EXPECT_EQ(e.reason, "blocklist");
  EXPECT_EQ(e.action, "drop");
  EXPECT_EQ(e.src_ip, "203.0.113.5");
  EXPECT_EQ(e.dst_ip, "192.0.2.1");
  EXPECT_EQ(e.proto, "UDP");
  // The event time must be wall-clock time. A value counted from boot would be far off.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - e.timestamp), std::chrono::minutes(1));

  // Monitor mode: the packets arrive and each one is logged.
  auto g = m.GetGlobalConfig();
  // The entry stays on the blocklist and log_blocked stays on, so the mode is the one thing that
  // changes. The wait below looks for the action log, since the drop events from before are still
  // held.
  g->monitor_only = true;
  ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
  EXPECT_EQ(SendToAgent("203.0.113.5", 3), 3);
  ASSERT_TRUE(WaitUntil([&] {
    auto ev = m.DrainRecentEvents(1);
    return !ev.empty() && ev[0].action == "log";
  }));
  EXPECT_EQ(m.DrainRecentEvents(1)[0].reason, "blocklist");
}

TEST_F(Veth, AllowlistExpiryAndGeo) {
  ASSERT_TRUE(veth_->AddPeerSource("198.51.100.20").ok());
  ASSERT_TRUE(veth_->AddPeerSource("203.0.113.9").ok());
  Manager& m = Started(Config());
  Enforce(m);
  ASSERT_TRUE(m.AddToBlocklist("0.0.0.0/0", 0).ok());
  ASSERT_TRUE(m.AddToAllowlist("192.0.2.2", 0).ok());
  ASSERT_TRUE(m.AddToAllowlist("203.0.113.9", 0).ok());
  EXPECT_EQ(SendToAgent("203.0.113.9", 2), 2);
  EXPECT_EQ(SendToAgentExpectingNone("198.51.100.20", 2), 0);
  // The wildcard must go before the expiry check, or it would keep dropping this source after its
  // own entry had expired.
  ASSERT_TRUE(m.RemoveFromBlocklist("0.0.0.0/0").ok());

  // Expiry: an entry with a short life stops applying.
  auto added = std::chrono::steady_clock::now();
  // The lifetime is in nanoseconds, here 2 s, long enough for the 500 ms window of the check that
  // follows. Timing starts before the call, so waiting 2200 ms leaves 200 ms for the entry to be
  // written.
  ASSERT_TRUE(m.AddToBlocklist("198.51.100.20", 2'000'000'000).ok());
  EXPECT_EQ(SendToAgentExpectingNone("198.51.100.20", 1), 0);
  std::this_thread::sleep_until(added + std::chrono::milliseconds(2200));  // the kernel clock decides expiry
  EXPECT_EQ(SendToAgent("198.51.100.20", 2), 2);

  // Geo by entry and by /24.
  auto g = m.GetGlobalConfig();
  g->enable_geoblock = true;
  ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
  ASSERT_TRUE(m.BlockCountry("ZZ").ok());
  ASSERT_TRUE(m.LoadGeoIPEntry(Addr("198.51.100.20"), "ZZ").ok());
  EXPECT_EQ(SendToAgentExpectingNone("198.51.100.20", 2), 0);
  // Taken off the allowlist so that geo blocking decides about this source. Its two drops and the
  // two by entry make up the 4 awaited below.
  ASSERT_TRUE(m.RemoveFromAllowlist("203.0.113.9").ok());
  ASSERT_TRUE(m.LoadGeoCIDR(Addr("203.0.113.0"), Addr("255.255.255.0")).ok());
  EXPECT_EQ(SendToAgentExpectingNone("203.0.113.9", 2), 0);
  ASSERT_TRUE(WaitUntil([&] {
    auto mm = m.ReadMetrics();
    return mm.ok() && mm->counters.GeoblockDrops >= 4;
  }));
  EXPECT_GE(m.ReadMetrics()->counters.AllowlistPasses, 2u);
}

TEST_F(Veth, EgressDropConntrackAndPerCPUSums) {
  Manager& m = Started(Config());
  Enforce(m);
  int src_port = 0;
  const int n = 20;
  EXPECT_EQ(SendToAgent(nettest::VethPair::kPeerV4, n, &src_port), n);
  auto conns = m.ListConnections(0);
  ASSERT_TRUE(conns.error.ok());
  bool found = false;
  for (const auto& c : conns.items) {
    // The fixed source port picks out this one flow. All 20 datagrams must have been counted in
    // it.
    if (c.src_ip == nettest::VethPair::kPeerV4 && c.src_port == src_port) {
      found = true;
      EXPECT_EQ(c.dst_ip, nettest::VethPair::kAgentV4);
      EXPECT_EQ(c.proto, "UDP");
      EXPECT_EQ(c.state, "established");
      EXPECT_EQ(c.packets, static_cast<uint64_t>(n));
      EXPECT_GT(c.dst_port, 0);
    }
  }
  EXPECT_TRUE(found);
  auto mm = m.ReadMetrics();
  ASSERT_TRUE(mm.ok());
  EXPECT_GE(mm->counters.RxPackets, static_cast<uint64_t>(n));
  EXPECT_GE(mm->counters.ConntrackEntries, 1u);

  // Egress: datagrams to a blocked destination never reach the peer.
  int peer_port = 0;
  int peer_fd = -1;
  // A socket belongs to the namespace it was created in, so it has to be opened inside the peer
  // but can be read from the test thread afterwards.
  ASSERT_TRUE(veth_->InPeer([&] {
                auto fd = nettest::BindUDP(nettest::VethPair::kPeerV4, peer_port);
                ASSERT_TRUE(fd.ok());
                peer_fd = *fd;
              }).ok());
  // The first datagram proves that the path works, so the silence after the block can be put down
  // to the egress blocklist.
  ASSERT_TRUE(nettest::SendUDP(nettest::VethPair::kAgentV4, nettest::VethPair::kPeerV4, peer_port, "x", 1).ok());
  EXPECT_EQ(nettest::ReceiveUDP(peer_fd, 5000), "x");
  ASSERT_TRUE(m.AddToEgressBlocklist(nettest::VethPair::kPeerV4, 0).ok());
  ASSERT_TRUE(nettest::SendUDP(nettest::VethPair::kAgentV4, nettest::VethPair::kPeerV4, peer_port, "y", 3).ok());
  EXPECT_EQ(nettest::ReceiveUDP(peer_fd, 500), "");
  close(peer_fd);
  ASSERT_TRUE(WaitUntil([&] {
    auto x = m.ReadMetrics();
    return x.ok() && x->counters.EgressIPDrops >= 3;
  }));
}

// A TCP connection shows as established with host-order ports; raw TCP
// scans from a spoofed source meet the TC anomaly check.
TEST_F(Veth, TCPConnectionAndRawScans) {
  ASSERT_TRUE(veth_->AddPeerSource("198.51.100.77").ok());
  Manager& m = Started(Config());
  Enforce(m);
  int port = 0;
  auto lfd = nettest::ListenTCP(nettest::VethPair::kAgentV4, port);
  ASSERT_TRUE(lfd.ok());
  base::Error connect_err;
  // No accept is needed: the kernel completes the handshake for a listening socket and queues the
  // data.
  ASSERT_TRUE(veth_->InPeer([&] {
                connect_err = nettest::ConnectTCP(nettest::VethPair::kPeerV4, nettest::VethPair::kAgentV4, port, "hi");
              }).ok());
  EXPECT_TRUE(connect_err.ok()) << connect_err.message();
  close(*lfd);
  bool seen = false;
  for (const auto& c : m.ListConnections(0).items) {
    if (c.proto != "TCP" || c.dst_port != port) continue;
    seen = true;
    EXPECT_EQ(c.src_ip, nettest::VethPair::kPeerV4);
    EXPECT_GT(c.src_port, 1023);
    EXPECT_NE(c.state, "new");  // established, then fin once closed
    // The client sends at least the SYN, the ACK of the handshake and the segment with the data.
    EXPECT_GE(c.packets, 3u);
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(m.UpdateAnomalyConfig({true, true, true, true}).ok());
  ASSERT_TRUE(veth_->InPeer([&] {
                // Three flag combinations, two packets each, make the 6 drops awaited below.
                for (uint8_t flags : {0x29, 0x00, 0x01}) {
                  auto e = nettest::SendRawTCP4("198.51.100.77", nettest::VethPair::kAgentV4, 4444, 22, flags, 2);
                  EXPECT_TRUE(e.ok()) << e.message();
                }
              }).ok());
  ASSERT_TRUE(WaitUntil([&] {
    auto x = m.ReadMetrics();
    return x.ok() && x->counters.PortScanDrops >= 6;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    // Looks through up to 20 recent events, since the newest one need not come from this source.
    for (const auto& e : m.DrainRecentEvents(20))
      if (e.reason == "port_scan" && e.src_ip == "198.51.100.77" && e.action == "drop") return true;
    return false;
  }));
}

}  // namespace
}  // namespace quarn::ebpf
