/*
 * Checks the eBPF manager at two levels: plain functions and a manager that is never started, then
 * real managers that load BPF objects, attach them to a veth interface and pin maps under the BPF
 * file system. The kernel tests share a fixture with the configuration, the run context, the
 * captured log lines and the pin directory. Their usual path is to start a manager, run frames
 * through the XDP program or change maps directly, read the outcome back through the manager, stop
 * it and look for leftovers. Events and metrics come from background tasks, so tests wait for them
 * instead of reading once.
 */
#include "internal/ebpf/dataplane/manager.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/ebpf/dataplane/kernel_fixture.h"

namespace quarn::ebpf {
namespace {

using testing::Build;
using testing::Frame;
using testing::Obj;
using testing::TestRun;
using testing::WaitUntil;

// An accepted path must lie strictly below /sys/fs/bpf after repeated slashes, "." parts and a
// trailing slash are gone. An empty input gives the default directory. The "/sys/fs/bpfx/a" case
// fails if the check compares only a string prefix and forgets the slash after "bpf".
TEST(ManagerPure, CleanPinPath) {
  struct Case {
    std::string in, out;  // out empty: refused
  } cases[] = {
      {"", "/sys/fs/bpf/quarn"},
      {"/sys/fs/bpf/quarn/", "/sys/fs/bpf/quarn"},
      {"/sys/fs/bpf//a/./b", "/sys/fs/bpf/a/b"},
      {"/", ""},
      {"/sys/fs/bpf", ""},
      {"/sys/fs/bpf/", ""},
      {"/sys/fs/bpf/../../../etc", ""},
      {"/sys/fs/bpf/x/..", ""},
      {"relative/dir", ""},
      {"/sys/fs/bpfx/a", ""},
  };
  for (const auto& c : cases) {
    auto got = CleanPinPath(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got.ok()) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

// Rates are the counter difference divided by dt: 100 more packets in 0.5 s give 200 per second.
// The drop percentage instead uses the totals, dropped over received plus sent, so 100 of 500 +
// 500 is 10 even on the first tick. No previous sample, a dt of zero or a counter that went down
// must give a rate of 0, never a wrapped or infinite one.
TEST(ManagerPure, Rates) {
  struct Case {
    const char* name;
    uint64_t prev_rx, now_rx, prev_bytes, now_bytes, tx, dropped;
    bool has_prev;
    double dt, pps, bps, drop_pct;
  } cases[] = {
      {"first tick", 0, 500, 0, 9000, 500, 100, false, 0, 0, 0, 10},
      {"no packets", 0, 0, 0, 0, 0, 0, true, 1, 0, 0, 0},
      {"1000 more in 1 s", 1000, 2000, 10000, 60000, 0, 0, true, 1, 1000, 50000, 0},
      {"half a second", 0, 100, 0, 100, 0, 50, true, 0.5, 200, 200, 50},
      {"counters went down", 5000, 10, 90000, 100, 0, 0, true, 1, 0, 0, 0},
      {"no time passed", 0, 10, 0, 10, 0, 0, true, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    MetricsVal prev{};
    prev.RxPackets = c.prev_rx;
    prev.RxBytes = c.prev_bytes;
    Metrics m;
    m.counters.RxPackets = c.now_rx;
    m.counters.RxBytes = c.now_bytes;
    m.counters.TxPackets = c.tx;
    m.counters.DroppedPackets = c.dropped;
    // A null previous sample is how the caller says that this is the first tick.
    ComputeRates(m, c.has_prev ? &prev : nullptr, c.dt);
    EXPECT_DOUBLE_EQ(m.pps, c.pps) << c.name;
    EXPECT_DOUBLE_EQ(m.bps, c.bps) << c.name;
    EXPECT_DOUBLE_EQ(m.drop_rate_pct, c.drop_pct) << c.name;
  }
}

TEST(ManagerPure, DefaultsAndStoppedStatus) {
  std::vector<std::string> logs;
  ManagerConfig cfg;
  // Sizes and intervals that are negative, like those left unset, are replaced by defaults in the
  // constructor, so config() already shows the final values before any start.
  cfg.EventBufferSize = -3;
  cfg.MetricsPollMs = -1;
  Manager m([&](std::string_view l) { logs.emplace_back(l); }, cfg);
  EXPECT_EQ(m.config().PinPath, "/sys/fs/bpf/quarn");
  EXPECT_EQ(m.config().EventBufferSize, 128);
  EXPECT_EQ(m.config().EventChanSize, 4096);
  EXPECT_EQ(m.config().MetricsPollMs, 1000);
  EXPECT_FALSE(m.IsRunning());
  m.Stop();  // not running: returns at once, silently
  EXPECT_TRUE(logs.empty());
  auto j = ToJSON(m.GetStatus());
  EXPECT_EQ(j["running"], false);
  // A manager that is not running still writes started_at, as the year-1 zero time, while uptime,
  // config, policies and interface are left out of the object.
  EXPECT_EQ(j["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("uptime_seconds"));
  EXPECT_FALSE(j.contains("config"));
  EXPECT_FALSE(j.contains("port_policies"));
  EXPECT_FALSE(j.contains("interface"));
  EXPECT_EQ(j["xdp_mode"], "auto");
  // Without a start there are no map handles, and each accessor reports this as an error of its
  // own instead of touching a null map.
  EXPECT_EQ(m.GetGlobalConfig().error().message(), "config map not loaded");
  EXPECT_EQ(m.ReadMetrics().error().message(), "metrics map not loaded");
  auto kv = kernelVersion();
  ASSERT_TRUE(kv.ok());
  EXPECT_FALSE(kv->empty());
}

class ManagerKernel : public testing::KernelTest {};

// Start goes through several steps, and each case makes a different one fail. Whatever was done
// before the failing step must be undone: no pin directory, no attached program, not running.
TEST_F(ManagerKernel, StartFailuresLeaveNothing) {
  std::string junk = "/tmp/quarn-junk-" + std::to_string(getpid()) + ".o";
  {
    std::ofstream(junk) << "this is not an ELF object";
  }
  // Each case changes one field of a working configuration; want holds the beginning of the
  // expected error.
  struct Case {
    const char* name;
    std::function<void(ManagerConfig&)> change;
    std::string want;
    bool pin_made;  // the failure comes after the pin directory
  } cases[] = {
      {"unknown interface", [](ManagerConfig& c) { c.Interface = "nosuch0"; },
       "interface \"nosuch0\": No such device", false},
      {"pin path /", [](ManagerConfig& c) { c.PinPath = "/"; }, "create pin path /: not below /sys/fs/bpf", false},
      {"pin path root", [](ManagerConfig& c) { c.PinPath = "/sys/fs/bpf/"; },
       "create pin path /sys/fs/bpf/: not below /sys/fs/bpf", false},
      {"empty XDP path", [](ManagerConfig& c) { c.XDPObjectPath = ""; }, "load XDP: BPF object path not configured",
       true},
      {"missing XDP object", [](ManagerConfig& c) { c.XDPObjectPath = "/nonexistent/x.o"; },
       "load XDP: read /nonexistent/x.o: No such file or directory", true},
      {"non-ELF XDP object", [&](ManagerConfig& c) { c.XDPObjectPath = junk; }, "load XDP: parse " + junk + ": ",
       true},
      {"empty TC path", [](ManagerConfig& c) { c.TCObjectPath = ""; }, "load TC: BPF object path not configured",
       true},
      {"TC object as XDP", [](ManagerConfig& c) { c.XDPObjectPath = Obj("tc.o"); },
       "attach XDP: XDP program 'quarn_xdp_firewall' not found in collection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    c.change(cfg);
    Manager& m = NewManager(cfg);
    auto e = m.Start(ctx_);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(m.IsRunning());
    EXPECT_FALSE(nettest::PathExists(pin_)) << "pin directory left";
    auto st = m.GetStatus();
    EXPECT_FALSE(st.xdp_attached || st.tc_ingress_attached || st.tc_egress_attached);
  }
  std::remove(junk.c_str());
  // Nothing stayed attached: a new manager attaches XDP to the same interface.
  Manager& ok = Started(Config());
  EXPECT_TRUE(ok.IsRunning());
}

TEST_F(ManagerKernel, StartStopAndStatus) {
  auto cfg = Config();
  // The trailing slash must be gone in the start log line below, which is compared with the plain
  // pin_.
  cfg.PinPath = pin_ + "/";  // made clean
  Manager& m = Started(cfg);
  int idx = static_cast<int>(if_nametoindex(nettest::VethPair::kAgentIf));
  EXPECT_TRUE(Logged("eBPF started: iface=qa0 (idx " + std::to_string(idx) + ") xdp=auto pin=" + pin_));
  EXPECT_TRUE(nettest::PathExists(pin_ + "/quarn_config"));
  EXPECT_TRUE(nettest::PathExists(pin_ + "/quarn_events"));

  // A second Start is refused with an error and must leave the running instance as it was.
  auto again = m.Start(ctx_);
  EXPECT_EQ(again.message(), "ebpf manager already running on qa0");
  EXPECT_TRUE(m.IsRunning());

  ASSERT_TRUE(m.AddPortPolicy({443, "tcp", "ingress", "drop", 0, 0, "", ""}).ok());
  Status st = m.GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.interface, "qa0");
  EXPECT_EQ(st.interface_idx, idx);
  EXPECT_TRUE(st.xdp_attached && st.tc_ingress_attached && st.tc_egress_attached);
  EXPECT_TRUE(st.started_at.has_value());
  EXPECT_GT(st.uptime_seconds, 0);
  ASSERT_TRUE(st.config.has_value());
  // Nothing has set these values in the test: they are the defaults that Start wrote to the maps,
  // read back from there.
  EXPECT_EQ(st.config->global, (GlobalConfigAPI{true, true, false, true, true, true, true, false, 0}));
  EXPECT_EQ(st.config->rate, (RateConfigAPI{1000, 10000, 12500000, 1000, 2000, 200, false}));
  EXPECT_EQ(st.config->anomaly, (AnomalyConfigAPI{true, true, true, false}));
  EXPECT_EQ(st.config->port_scan, PortScanConfigAPI{});  // never written
  ASSERT_TRUE(st.port_policies.has_value());
  EXPECT_EQ(st.port_policies->config, (PortPolicyConfigAPI{false, "allow", "allow"}));
  ASSERT_EQ(st.port_policies->policies.size(), 1u);
  // Comparing the dumped text checks two things at once: members keep their insertion order, and a
  // zero ttl_ms or hit_count and empty times are left out.
  EXPECT_EQ(ToJSON(st.port_policies->policies[0]).dump(),
            R"({"port":443,"proto":"tcp","direction":"ingress","action":"drop"})");
  for (const auto& l : Logs()) EXPECT_EQ(l.find("WARN"), std::string::npos) << l;

  m.Stop();
  auto logs = Logs();
  ASSERT_GE(logs.size(), 2u);
  // Only the last two lines are fixed; other log lines may stand before them.
  EXPECT_EQ(logs[logs.size() - 2], "stopping eBPF on qa0 \u2026");
  EXPECT_EQ(logs.back(), "eBPF stopped");
  EXPECT_FALSE(nettest::PathExists(pin_));
  st = m.GetStatus();
  EXPECT_FALSE(st.running);
  // The interface name is still reported after a stop, unlike the start time and the attachment
  // flags.
  EXPECT_EQ(st.interface, "qa0");
  EXPECT_FALSE(st.started_at.has_value());
  EXPECT_FALSE(st.xdp_attached);
  // A second Stop must do nothing, which shows in the log not growing.
  size_t n = Logs().size();
  m.Stop();
  EXPECT_EQ(Logs().size(), n);
  // Stop drops the map handles, so later calls get the same error as on a manager that was never
  // started.
  EXPECT_EQ(m.AddToBlocklist("192.0.2.9", 0).message(), "blocklist map not loaded");

  // A restart works on the same interface and pin directory.
  ASSERT_TRUE(m.Start(ctx_).ok());
  EXPECT_TRUE(m.GetStatus().xdp_attached);
}

// A part that is absent from an object does not fail Start. TC programs that are not there are
// skipped silently, while a missing events or config map costs exactly one warning and leaves XDP
// attached.
TEST_F(ManagerKernel, ObjectVariantsWarn) {
  struct Case {
    const char* xdp;
    const char* tc;
    const char* warning;  // null: no warning at all
    bool tc_links;
  } cases[] = {
      {"xdp_firewall.o", "tc_noprogs.o", nullptr, false},
      {"xdp_firewall_noevents.o", "tc.o", "WARN: start perf reader: events map not loaded", true},
      {"xdp_firewall_noconfig.o", "tc.o", "WARN: write default config: config map not loaded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdp + std::string(" + ") + c.tc);
    {
      // The log lines are shared by all managers of the test, so those of the round before are
      // cleared first, under the mutex that guards them.
      std::lock_guard<std::mutex> l(logMu_);
      logs_.clear();
    }
    Manager& m = Started(Config(c.xdp, c.tc));
    ASSERT_TRUE(m.IsRunning());
    auto st = m.GetStatus();
    EXPECT_TRUE(st.xdp_attached);
    EXPECT_EQ(st.tc_ingress_attached, c.tc_links);
    EXPECT_EQ(st.tc_egress_attached, c.tc_links);
    std::vector<std::string> warns;
    for (const auto& l : Logs())
      if (l.rfind("WARN", 0) == 0) warns.push_back(l);
    if (c.warning) {
      // Comparing the whole list also catches a second, unexpected warning.
      EXPECT_EQ(warns, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warns.empty());
    }
    // The next round uses the same interface and pin directory, so this manager must let go of
    // both first.
    m.Stop();
  }
}

// Exact sources, not the wildcard: the kernel's own IPv6 traffic on the
// veth must not add events.
TEST_F(ManagerKernel, EventRingKeepsNewestThousand) {
  Manager& m = Started(Config());
  Enforce(m);
  ASSERT_TRUE(m.AddToBlocklist("198.51.100.1", 0).ok());
  ASSERT_TRUE(m.AddToBlocklist("192.0.2.9", 0).ok());
  int fd = m.ProgramFd("quarn_xdp_firewall");
  Frame first;
  first.src = "198.51.100.1";
  ASSERT_EQ(TestRun(fd, Build(first)), testing::kXDPDrop);
  // The first event must have arrived before the others are sent; otherwise it might not be the
  // oldest one in the ring, the one that has to be pushed out.
  ASSERT_TRUE(WaitUntil([&] { return m.DrainRecentEvents(5).size() == 1; }));
  Frame rest;
  rest.src = "192.0.2.9";
  ASSERT_EQ(TestRun(fd, Build(rest), 1000), testing::kXDPDrop);
  ASSERT_TRUE(WaitUntil([&] {
    // Asking for 2000, more than the ring holds, makes the size of 1000 show the ring's limit and
    // not the request's.
    auto ev = m.DrainRecentEvents(2000);
    return ev.size() == 1000 && ev.back().src_ip == "192.0.2.9";
  })) << m.DrainRecentEvents(2000).size();
  auto ev = m.DrainRecentEvents(2000);
  for (const auto& e : ev) EXPECT_EQ(e.src_ip, "192.0.2.9");
  // A count of zero or less means the default of 100.
  EXPECT_EQ(m.DrainRecentEvents(0).size(), 100u);
  EXPECT_EQ(m.DrainRecentEvents(-5).size(), 100u);
  // The live queue got every event; nothing waits on it.
  int queued = 0;
  while (m.TryNextEvent()) queued++;
  // The one first event plus the 1000 that followed; the ring's limit of 1000 does not apply to
  // the queue.
  EXPECT_EQ(queued, 1001);
}

TEST_F(ManagerKernel, MetricsTicksAndRestart) {
  auto cfg = Config();
  cfg.MetricsPollMs = 600000;  // no tick during the test
  Manager& slow = Started(cfg);
  int fd = slow.ProgramFd("quarn_xdp_firewall");
  ASSERT_EQ(TestRun(fd, Build(Frame{}), 10), testing::kXDPPass);
  auto before = slow.ReadMetrics();
  ASSERT_TRUE(before.ok());
  EXPECT_GE(before->counters.RxPackets, 10u);  // and whatever the kernel itself sent
  EXPECT_LT(before->counters.RxPackets, 1000u);
  // With no tick there is no earlier sample to compare with, so the counters are real but the rate
  // is 0.
  EXPECT_EQ(before->pps, 0);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - before->timestamp), std::chrono::seconds(5));
  slow.Stop();

  auto fast = Config();
  fast.MetricsPollMs = 20;
  Manager& m = Started(fast);
  fd = m.ProgramFd("quarn_xdp_firewall");
  ASSERT_EQ(TestRun(fd, Build(Frame{}), 5000), testing::kXDPPass);
  ASSERT_TRUE(WaitUntil([&] {
    auto x = m.ReadMetrics();
    return x.ok() && x->counters.RxPackets >= 5000;
  }));
  m.Stop();
  // After a restart the maps are new and the counters start again near 0:
  // no rate may come from the previous run's sample (it would be about
  // 1.8e19 per second).
  auto restarted = std::chrono::system_clock::now();
  ASSERT_TRUE(m.Start(ctx_).ok());
  ASSERT_TRUE(WaitUntil([&] {
    auto x = m.ReadMetrics();
    // Only a timestamp later than the restart proves that the sample belongs to the new run.
    return x.ok() && x->timestamp > restarted;
  }));
  // Five reads 25 ms apart, with a tick every 20 ms, cover several ticks, including the first one
  // that has a sample to compare with.
  for (int i = 0; i < 5; i++) {
    auto x = m.ReadMetrics();
    ASSERT_TRUE(x.ok());
    EXPECT_LT(x->counters.RxPackets, 5000u);
    EXPECT_LT(x->pps, 1e6);
    EXPECT_GE(x->pps, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The run context ending ends the metrics task; Stop still releases all.
  ctx_.Cancel();
  m.Stop();
  EXPECT_FALSE(nettest::PathExists(pin_));
}

// Every one of the fifteen counters is the sum over every possible CPU, in
// its own field: values written straight into the kernel's per-CPU record
// come back through ReadMetrics (before the first tick, the raw read).
TEST_F(ManagerKernel, MetricsSumEveryCounterOverEveryCPU) {
  auto cfg = Config();
  cfg.MetricsPollMs = 600000;  // no tick during the test
  Manager& m = Started(cfg);
  int map_fd = testing::ProgramMapFd(m.ProgramFd("quarn_xdp_firewall"), "quarn_metrics");
  ASSERT_GE(map_fd, 0);
  // The kernel copies one record per possible CPU, not per online CPU, so a buffer sized by the
  // online count could be read past its end.
  const int cpus = libbpf_num_possible_cpus();
  ASSERT_GT(cpus, 0);
  // Treating the record as an array works because it holds nothing but 64-bit counters.
  constexpr size_t kCounters = sizeof(MetricsVal) / sizeof(uint64_t);
  // Counter i on CPU c holds (i + 1) * 1e6 + c + 1.
  std::vector<uint64_t> per_cpu(kCounters * cpus);
  // CPU c's record starts at c * kCounters. With 15 counters, counter 2 on CPU 1 is element 17 and
  // holds 3000002.
  for (int c = 0; c < cpus; c++)
    for (size_t i = 0; i < kCounters; i++) per_cpu[c * kCounters + i] = (i + 1) * 1000000 + c + 1;
  const uint32_t zero = 0;
  ASSERT_EQ(bpf_map_update_elem(map_fd, &zero, per_cpu.data(), BPF_ANY), 0);
  // The descriptor belongs to the test; the map itself stays alive through the running manager.
  close(map_fd);
  auto got = m.ReadMetrics();
  ASSERT_TRUE(got.ok()) << got.error().message();
  uint64_t sums[kCounters];
  std::memcpy(sums, &got->counters, sizeof sums);
  for (size_t i = 0; i < kCounters; i++) {
    // The last term is 1 + 2 + ... + cpus. With 4 CPUs counter 0 must reach 4000000 + 10. Leaving
    // out a CPU loses at least a million, and swapping two fields shifts the sum by at least as
    // much, both far outside the margin of 1000 below.
    const uint64_t want = (i + 1) * 1000000 * cpus + static_cast<uint64_t>(cpus) * (cpus + 1) / 2;
    // The kernel's own packets on the interface may add a few.
    EXPECT_GE(sums[i], want) << "counter " << i;
    EXPECT_LT(sums[i], want + 1000) << "counter " << i;
  }
}

// Start racing Stop, with readers beside them: Start waits for a Stop in
// progress, so the tasks never see their handles replaced.
TEST_F(ManagerKernel, StartAndStopRace) {
  Manager& m = NewManager(Config());
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(m.Start(ctx_).ok());
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        (void)m.GetStatus();
        (void)m.ListConnections(10);
        (void)m.ReadMetrics();
      }
    });
    std::thread stopper([&] { m.Stop(); });
    // The result is ignored because both orders are legal: if Start comes first it is refused as
    // already running and Stop then ends the old run; if Stop comes first, a new run begins.
    std::thread starter([&] { (void)m.Start(ctx_); });
    stopper.join();
    starter.join();
    done = true;
    reader.join();
    auto st = m.GetStatus();
    // Whichever thread won, the two flags must agree; a half-finished start or stop would set them
    // apart.
    EXPECT_EQ(st.running, st.xdp_attached);
    m.Stop();
    EXPECT_FALSE(m.IsRunning());
    EXPECT_FALSE(nettest::PathExists(pin_));
  }
}

TEST_F(ManagerKernel, CleanupNeverFollowsLinks) {
  namespace fs = std::filesystem;
  std::string outside = "/tmp/quarn-outside-" + std::to_string(getpid());
  fs::create_directories(outside);
  {
    std::ofstream(outside + "/keep") << "x";
  }
  // The pin path itself is a link to a directory outside the BPF file system, so a clean-up that
  // went through it would delete the file "keep".
  fs::create_directory_symlink(outside, pin_);
  Manager& m = NewManager(Config());
  auto e = m.Start(ctx_);
  EXPECT_FALSE(e.ok());  // maps cannot be pinned outside bpffs
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  std::error_code ec;
  // This removes only the link, not its target; the target goes in the next call.
  fs::remove(pin_, ec);
  fs::remove_all(outside, ec);
}

// A pin path shared with other programs (as /sys/fs/bpf/tc is): clean-up
// removes the manager's own pins and nothing else, leaves the directory
// that was there before with its mode, and leaves a foreign pin that took
// the place of one of its own.
TEST_F(ManagerKernel, CleanupRemovesOnlyItsOwnPins) {
  ASSERT_EQ(mkdir(pin_.c_str(), 0755), 0);
  auto pinForeign = [](const std::string& path) {
    int fd = bpf_map_create(BPF_MAP_TYPE_ARRAY, "foreign", 4, 4, 1, nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bpf_obj_pin(fd, path.c_str()), 0) << path;
    // The pin holds its own reference, so the map outlives the descriptor.
    close(fd);
  };
  pinForeign(pin_ + "/other_prog_map");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "plain stop" : "a foreign pin in place of one of ours");
    Manager& m = Started(Config());
    ASSERT_TRUE(m.IsRunning());
    ASSERT_TRUE(nettest::PathExists(pin_ + "/quarn_events"));
    if (round == 1) {
      // The same name now leads to a different map. Clean-up must compare the object behind the
      // pin, since the path alone would make it delete the foreign map.
      ASSERT_EQ(unlink((pin_ + "/quarn_config").c_str()), 0);
      pinForeign(pin_ + "/quarn_config");
    }
    m.Stop();
    EXPECT_TRUE(nettest::PathExists(pin_ + "/other_prog_map"));
    EXPECT_FALSE(nettest::PathExists(pin_ + "/quarn_events"));
    EXPECT_FALSE(nettest::PathExists(pin_ + "/quarn_conntrack"));
    EXPECT_EQ(nettest::PathExists(pin_ + "/quarn_config"), round == 1);
    struct stat st{};
    ASSERT_EQ(stat(pin_.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  // A directory the manager made goes with its pins.
  const std::string nested = pin_ + "/made/deeper";
  auto cfg = Config();
  cfg.PinPath = nested;
  Manager& m = Started(cfg);
  ASSERT_TRUE(nettest::PathExists(nested + "/quarn_config"));
  m.Stop();
  // Both levels, "made" and "deeper", were created by the manager and must go, while pin_, which
  // was there before, stays with the foreign pin inside it.
  EXPECT_FALSE(nettest::PathExists(pin_ + "/made"));
  EXPECT_TRUE(nettest::PathExists(pin_ + "/other_prog_map"));
}

}  // namespace
}  // namespace quarn::ebpf
