/*
 * Checks the enricher twice over: against in-memory fakes, and against the real dataplane program
 * with a test country database. FakeTarget supplies connections and records writes, while
 * CountingLookup records which addresses were asked for, so the fake tests can prove that an
 * address is looked up once, retried after a failed write and forgotten when the cache is full.
 * The GeoKernel tests put a block on GB and then compare the fate of packets before and after the
 * country data is loaded.
 */
#include "internal/agent/telemetry/geoip_enricher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/ebpf/dataplane/kernel_fixture.h"
#include "internal/geo/lookup.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::telemetry {
namespace {

const std::string kMMDB = std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb";

using testsupport::httpstub::LogCapture;

// A dataplane stand-in: a connection list and address writes that can fail.
class FakeTarget final : public GeoTarget {
 public:
  bool IsRunning() const override { return running; }
  ebpf::Listing<ebpf::Connection> ListConnections(int limit) const override {
    std::lock_guard lock(mu);
    lastLimit = limit;
    ebpf::Listing<ebpf::Connection> out;
    // The sources are still returned beside the error, so a caller that ignored the error would be
    // caught looking them up.
    if (listFails) out.error = base::Error("boom");
    for (const auto& s : sources) {
      ebpf::Connection c;
      c.src_ip = s;
      c.dst_ip = "81.2.69.142";  // destinations are never looked at
      out.items.push_back(c);
    }
    return out;
  }
  base::Error LoadGeoIPEntry(std::span<const uint8_t> addr, std::string_view country) override {
    std::lock_guard lock(mu);
    // Counted before the failure check, so attempts that fail show up too; the retry tests rely on
    // that.
    ++writes;
    if (failWrites) return base::Error("map full");
    // Keyed by the raw bytes, so the 4-byte and the 16-byte form of one IPv4 address would be two
    // different entries.
    entries[std::vector<uint8_t>(addr.begin(), addr.end())] = std::string(country);
    return {};
  }
  base::Error LoadGeoCIDR(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
  void ClearGeoCIDRs() override {}

  std::atomic<bool> running{true};
  mutable std::mutex mu;
  bool listFails = false;
  bool failWrites = false;
  std::vector<std::string> sources;
  std::map<std::vector<uint8_t>, std::string> entries;
  int writes = 0;
  mutable int lastLimit = 0;
};

// Counts lookups; answers from a table.
class CountingLookup final : public domain::GeoLookup {
 public:
  base::Result<std::string> Country(const std::string& ip) override {
    std::lock_guard lock(mu);
    asked.push_back(ip);
    // The one address whose lookup fails. ConcurrentCallersLoadAnAddressOnce uses hosts 1 to 50 of
    // the same network and so never meets it.
    if (ip == "198.51.100.66") return base::Error("lookup failed");
    auto it = codes.find(ip);
    // An address outside the table still gets a two-letter code and is therefore loaded. Tests
    // that do not care about the country can leave codes empty.
    return it == codes.end() ? std::string("ZZ") : it->second;
  }
  std::mutex mu;
  std::map<std::string, std::string> codes;
  std::vector<std::string> asked;
};

TEST(GeoIPEnricher, PrivateAndBogonTable) {
  struct Case {
    const char* addr;
    bool bogon;
  };
  const Case cases[] = {
      {"0.0.0.0", true},         {"::", true},
      {"127.0.0.1", true},       {"127.255.255.254", true},
      {"::1", true},             {"169.254.1.1", true},
      {"fe80::1", true},         {"febf::1", true},
      {"224.0.0.1", true},       {"239.255.255.255", true},
      {"ff02::1", true},         {"ff0e::1", true},
      {"10.1.2.3", true},        {"172.16.0.1", true},
      {"172.31.255.255", true},  {"192.168.1.1", true},
      {"100.64.0.1", true},      {"100.127.255.255", true},
      {"::ffff:192.168.1.1", true}, {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:100.64.0.1", true},
      {"100.63.255.255", false}, {"100.128.0.0", false},
      {"172.15.255.255", false}, {"172.32.0.0", false},
      {"81.2.69.142", false},    {"::ffff:81.2.69.142", false},
      {"fc00::1", false},        {"fd12:3456::1", false},
      {"fec0::1", false},        {"2001:db8::1", false},
      {"240.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ip = geo::ParseIP(c.addr);
    // A failed parse must stop the test here, because isPrivateOrBogon answers true for a missing
    // address and the bogon rows would then pass for the wrong reason.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(isPrivateOrBogon(ip), c.bogon);
  }
  EXPECT_TRUE(isPrivateOrBogon(std::nullopt));
}

TEST(GeoIPEnricher, OnlyPublicSourcesAreLookedUpOnce) {
  LogCapture log;
  auto target = std::make_shared<FakeTarget>();
  auto lookup = std::make_shared<CountingLookup>();
  lookup->codes = {{"81.2.69.142", "GB"}, {"100.63.255.255", "US"}, {"203.0.113.7", ""}, {"203.0.113.8", "XYZ"}};
  // Of these eleven sources three are private, one does not parse, one is empty and one is a
  // duplicate, which leaves five lookups. Of those, one gives an empty code, one a three-letter
  // code and one an error, so two entries are loaded.
  target->sources = {"10.1.2.3",    "::ffff:192.168.1.1", "100.64.0.1",  "100.63.255.255", "81.2.69.142",
                     "81.2.69.142", "not an ip",          "203.0.113.7", "203.0.113.8",    "198.51.100.66",
                     ""};
  GeoIPEnricher e(target, lookup);
  EXPECT_EQ(e.enrichOnce(), 2);
  EXPECT_EQ(target->lastLimit, kEnrichConnectionLimit);
  EXPECT_EQ(lookup->asked, (std::vector<std::string>{"100.63.255.255", "81.2.69.142", "203.0.113.7", "203.0.113.8",
                                                     "198.51.100.66"}));
  EXPECT_EQ(e.cacheCountry("81.2.69.142"), "GB");
  for (const char* a : {"10.1.2.3", "::ffff:192.168.1.1", "100.64.0.1", "not an ip", "203.0.113.7", "203.0.113.8",
                        "198.51.100.66"}) {
    SCOPED_TRACE(a);
    // These were claimed although nothing was loaded for them, which is what keeps the second pass
    // from asking again.
    EXPECT_TRUE(e.cacheHit(a));
    EXPECT_EQ(e.cacheCountry(a), "");
  }
  // The empty address is turned away before the claim and takes no place in the cache.
  EXPECT_FALSE(e.cacheHit(""));
  EXPECT_EQ(target->entries.size(), 2u);
  EXPECT_EQ(target->entries.count({81, 2, 69, 142}), 1u);  // IPv4 in its 4-byte form
  EXPECT_EQ(log.Matching("geoip enricher: "),
            std::vector<std::string>{"geoip enricher: pushed 2 new IP\u2192country entries to eBPF map"});

  // A second pass looks nothing up again and logs nothing.
  EXPECT_EQ(e.enrichOnce(), 0);
  EXPECT_EQ(lookup->asked.size(), 5u);
  EXPECT_EQ(log.Matching("geoip enricher: ").size(), 1u);
}

// Each failed write gives up the claim, so passes one and two both write and fail. The third write
// succeeds and is counted and logged; the fourth pass finds the address in the cache and writes
// nothing.
TEST(GeoIPEnricher, FailedWriteIsRetriedAndCountedOnce) {
  LogCapture log;
  auto target = std::make_shared<FakeTarget>();
  auto lookup = std::make_shared<CountingLookup>();
  target->sources = {"81.2.69.142"};
  target->failWrites = true;
  GeoIPEnricher e(target, lookup);
  EXPECT_EQ(e.enrichOnce(), 0);
  EXPECT_FALSE(e.cacheHit("81.2.69.142"));
  EXPECT_EQ(e.enrichOnce(), 0);
  EXPECT_EQ(target->writes, 2);
  target->failWrites = false;
  EXPECT_EQ(e.enrichOnce(), 1);
  EXPECT_EQ(e.enrichOnce(), 0);
  EXPECT_EQ(target->writes, 3);
  EXPECT_EQ(log.Matching("pushed").size(), 1u);
}

TEST(GeoIPEnricher, StoppedOrFailingDataplaneDoesNothing) {
  auto target = std::make_shared<FakeTarget>();
  auto lookup = std::make_shared<CountingLookup>();
  target->sources = {"81.2.69.142"};
  GeoIPEnricher e(target, lookup);
  target->running = false;
  EXPECT_EQ(e.enrichOnce(), 0);
  target->running = true;
  target->listFails = true;
  EXPECT_EQ(e.enrichOnce(), 0);
  // Neither the stopped dataplane nor the failed listing got as far as a lookup, although a public
  // source was on offer both times.
  EXPECT_TRUE(lookup->asked.empty());

  // Without a target or a lookup Run returns at once.
  GeoIPEnricher none(nullptr, lookup);
  // This context is never cancelled, so a Run that went into its wait loop would hang the test.
  none.Run(base::Context::WithCancel());
  GeoIPEnricher noLookup(target, nullptr);
  noLookup.Run(base::Context::WithCancel());
  noLookup.EnrichIP("81.2.69.142");
  // EnrichIP returns before claiming when there is no lookup, so the address stays unknown.
  EXPECT_FALSE(noLookup.cacheHit("81.2.69.142"));
}

// With a limit of 4, adding address 5 drops 1 and adding 6 drops 2, which leaves 3 to 6. Asking
// for 1 again is then the seventh lookup.
TEST(GeoIPEnricher, SeenIsBoundedOldestForgotten) {
  auto target = std::make_shared<FakeTarget>();
  auto lookup = std::make_shared<CountingLookup>();
  GeoIPEnricher e(target, lookup, std::chrono::seconds(10), 4);
  for (int i = 1; i <= 6; ++i) e.EnrichIP("203.0.113." + std::to_string(i));
  EXPECT_EQ(e.cacheSize(), 4u);
  EXPECT_FALSE(e.cacheHit("203.0.113.1"));
  EXPECT_FALSE(e.cacheHit("203.0.113.2"));
  EXPECT_TRUE(e.cacheHit("203.0.113.6"));
  e.EnrichIP("203.0.113.1");  // back again: looked up anew
  EXPECT_EQ(lookup->asked.size(), 7u);
}

// Eight threads make 200 calls each, 1600 in all, over the same 50 addresses. The claim made under
// the lock lets one caller through per address, and the default limit is far above 50, so no claim
// is dropped and repeated.
TEST(GeoIPEnricher, ConcurrentCallersLoadAnAddressOnce) {
  auto target = std::make_shared<FakeTarget>();
  auto lookup = std::make_shared<CountingLookup>();
  GeoIPEnricher e(target, lookup);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) e.EnrichIP("198.51.100." + std::to_string(i % 50 + 1));
    });
  }
  for (auto& t : threads) t.join();
  // Read without the lock, which is fine once every thread has been joined.
  EXPECT_EQ(lookup->asked.size(), 50u);
  EXPECT_EQ(target->writes, 50);
}

TEST(GeoIPEnricher, RunPassesUntilCancelled) {
  auto target = std::make_shared<FakeTarget>();
  auto lookup = std::make_shared<CountingLookup>();
  target->sources = {"81.2.69.142"};
  // With successful writes the second pass would find the address in the cache, and the count of
  // writes would stop at one.
  target->failWrites = true;  // so each pass tries again
  GeoIPEnricher e(target, lookup, std::chrono::milliseconds(10));
  base::Context ctx = base::Context::WithCancel();
  std::thread run([&] { e.Run(ctx); });
  ASSERT_TRUE(ebpf::testing::WaitUntil([&] {
    std::lock_guard lock(target->mu);
    // The first write belongs to the pass Run makes at once, so three writes prove that at least
    // two timed passes followed.
    return target->writes >= 3;
  }));
  ctx.Cancel();
  run.join();
}

TEST(GeoIPEnricher, BulkLoadNeedsTheMaxMindLookup) {
  LogCapture log;
  auto target = std::make_shared<FakeTarget>();
  GeoIPEnricher e(target, std::make_shared<CountingLookup>());
  e.BulkLoadForCountries({"GB"});
  // CountingLookup is not a MaxMindLookup, so the call returns before it clears or logs anything.
  EXPECT_TRUE(log.Matching("geoip enricher").empty());

  // A MaxMind lookup without a database loads nothing and says so.
  auto mm = geo::MaxMindLookup::Open(kMMDB);
  ASSERT_TRUE(mm.ok()) << mm.error().message();
  ASSERT_TRUE(mm.value()->Close().ok());
  GeoIPEnricher closed(target, mm.value());
  closed.BulkLoadForCountries({"DE", "FR"});
  EXPECT_EQ(log.Matching("geoip enricher"),
            std::vector<std::string>{"geoip enricher: pre-loaded 0 CIDRs for geo-blocked countries [DE FR]"});
}

// ---- the real dataplane ----

using ebpf::testing::Build;
using ebpf::testing::Frame;
using ebpf::testing::kXDPDrop;
using ebpf::testing::kXDPPass;
using ebpf::testing::TestRun;

// Runs the enricher against a started dataplane. Each test first blocks a country, then supplies
// the address data the block needs to take effect.
class GeoKernel : public ebpf::testing::KernelTest {
 protected:
  static void GeoBlock(ebpf::Manager& m, const char* country) {
    // Reads the current configuration and changes two flags in it, so that the other settings stay
    // as they were.
    auto g = m.GetGlobalConfig();
    ASSERT_TRUE(g.ok());
    g->monitor_only = false;
    g->enable_geoblock = true;
    ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
    ASSERT_TRUE(m.BlockCountry(country).ok());
  }
  static std::shared_ptr<ebpf::Manager> Unowned(ebpf::Manager& m) {
    // The deleter does nothing: the enricher wants shared ownership, but the manager here is only
    // borrowed from the test. It must therefore outlive the enricher.
    return std::shared_ptr<ebpf::Manager>(&m, [](ebpf::Manager*) {});
  }
  int Verdict(ebpf::Manager& m, const std::string& src) {
    Frame f;
    f.src = src;
    // A colon marks an IPv6 source; the destination has to be of the same family for the frame to
    // make sense.
    f.dst = src.find(':') != std::string::npos ? "2001:db8::1" : "192.0.2.1";
    return TestRun(m.ProgramFd("quarn_xdp_firewall"), Build(f));
  }
};

TEST_F(GeoKernel, BulkLoadFillsAndClearsThePrefixTables) {
  LogCapture log;
  ebpf::Manager& m = Started(Config());
  GeoBlock(m, "GB");
  auto mm = geo::MaxMindLookup::Open(kMMDB);
  ASSERT_TRUE(mm.ok()) << mm.error().message();
  // Every GB network of the test database, and one address inside each family.
  int networks = 0;
  std::string gb4, gb6;
  // Walks the database directly, without the enricher, to get the number the log line must show.
  ASSERT_TRUE(mm.value()
                  ->ForEachCountryCIDR({"GB"},
                                       [&](const geo::IPNet& n) {
                                         ++networks;
                                         if (n.ip.len == 4 && gb4.empty()) gb4 = n.ip.String();
                                         if (n.ip.len == 16 && gb6.empty()) gb6 = n.ip.String();
                                       })
                  .ok());
  ASSERT_GT(networks, 0);
  ASSERT_FALSE(gb4.empty());
  // GB is blocked already, yet the packet passes because no prefix has been loaded. This makes the
  // later drop attributable to the bulk load.
  ASSERT_EQ(Verdict(m, "81.2.69.142"), kXDPPass);

  GeoIPEnricher e(ManagerGeoTarget(Unowned(m)), mm.value());
  // Lower case on purpose: the networks are found all the same, and the log repeats the code as it
  // was given.
  e.BulkLoadForCountries({"gb"});
  EXPECT_EQ(log.Matching("geoip enricher"),
            std::vector<std::string>{"geoip enricher: pre-loaded " + std::to_string(networks) +
                                     " CIDRs for geo-blocked countries [gb]"});
  EXPECT_EQ(Verdict(m, "81.2.69.142"), kXDPDrop);
  EXPECT_EQ(Verdict(m, gb4), kXDPDrop);
  // The database need not hold an IPv6 network for GB, so this half is checked only when there is
  // one.
  if (!gb6.empty()) {
    EXPECT_EQ(Verdict(m, gb6), kXDPDrop);
  }
  EXPECT_EQ(Verdict(m, "89.160.20.112"), kXDPPass);  // SE

  // An empty list must still clear the prefixes of the call before, which the return to a pass
  // verdict shows.
  e.BulkLoadForCountries({});
  EXPECT_EQ(log.Matching("geoip enricher").size(), 1u);  // the empty list logs nothing
  EXPECT_EQ(Verdict(m, "81.2.69.142"), kXDPPass);
  if (!gb6.empty()) {
    EXPECT_EQ(Verdict(m, gb6), kXDPPass);
  }
}

// Spoofed sources pass the real conntrack; once enriched, GB is dropped.
TEST_F(GeoKernel, EnrichedConnectionsAreGeoBlocked) {
  LogCapture log;
  const std::vector<std::string> sources = {"81.2.69.142", "89.160.20.112", "216.160.83.56"};
  for (const auto& s : sources) ASSERT_TRUE(veth_->AddPeerSource(s).ok());
  ebpf::Manager& m = Started(Config());
  GeoBlock(m, "GB");
  // Binds a fresh socket, sends count datagrams from the peer and returns how many arrived, or -1
  // without a socket. The receive loop ends at count or at the first window in which nothing
  // comes, so a long window costs time only when packets are missing.
  auto send = [&](const std::string& src, int count, int windowMs) {
    int port = 0;
    auto fd = ebpf::nettest::BindUDP(ebpf::nettest::VethPair::kAgentV4, port);
    // EXPECT rather than ASSERT, because ASSERT returns no value and the lambda has to return an
    // int.
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return -1;
    auto err = veth_->InPeer([&] {
      (void)ebpf::nettest::SendUDP(src, ebpf::nettest::VethPair::kAgentV4, port, "hi", count, 0);
    });
    EXPECT_TRUE(err.ok()) << err.message();
    int got = 0;
    while (got < count && !ebpf::nettest::ReceiveUDP(*fd, windowMs).empty()) ++got;
    ::close(*fd);
    return got;
  };
  // This traffic also fills the connection tracking that enrichOnce reads below, so it has to come
  // first.
  for (const auto& s : sources) EXPECT_EQ(send(s, 2, 5000), 2) << s;

  auto mm = geo::MaxMindLookup::Open(kMMDB);
  ASSERT_TRUE(mm.ok());
  GeoIPEnricher e(ManagerGeoTarget(Unowned(m)), mm.value());
  EXPECT_EQ(e.enrichOnce(), 3);
  EXPECT_EQ(e.cacheCountry("81.2.69.142"), "GB");
  EXPECT_EQ(e.cacheCountry("89.160.20.112"), "SE");
  EXPECT_EQ(e.cacheCountry("216.160.83.56"), "US");
  EXPECT_EQ(log.Matching("geoip enricher"),
            std::vector<std::string>{"geoip enricher: pushed 3 new IP\u2192country entries to eBPF map"});

  // No packet should come, so the wait runs its full length; hence the shorter window.
  EXPECT_EQ(send("81.2.69.142", 2, 500), 0);
  // Its country is known by now as well but not blocked, which shows that the drop depends on the
  // country and not on being enriched.
  EXPECT_EQ(send("89.160.20.112", 2, 5000), 2);
}

}  // namespace
}  // namespace quarn::agent::telemetry
