// The dataplane manager: user-space owner of the kernel firewall.
//
// Start loads the XDP and TC objects, pins the XDP object's shared maps in
// the pin directory, attaches the programs to one interface (XDP and TCX
// links: a crashed agent leaves nothing attached), writes the default
// configuration and starts two tasks: the perf task turns kernel events into
// a ring of the 1,000 most recent events (and offers each to a bounded live
// queue without waiting); the metrics task sums the per-CPU counters every
// MetricsPollMs into rates. Stop ends the tasks and releases everything.
//
// Threads: every method may be called from any thread. Start and Stop take
// the manager's lock for writing; Status, IsRunning and the table operations
// (tables.cpp) take it for reading, so they never see a half-started or
// half-released manager. The two tasks never take it.
//
// Use:
//   ebpf::Manager m(nullptr, cfg);           // default log: "[ebpf] ..."
//   if (auto err = m.Start(ctx); !err.ok()) ...
//   ...
//   m.Stop();                                // also safe when not running
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/ebpf/dataplane/records.h"
#include "internal/ebpf/loader/loader.h"

namespace quarn::ebpf {

struct ManagerConfig {
  std::string Interface;      // interface
  std::string XDPObjectPath;  // xdp_object_path
  std::string TCObjectPath;   // tc_object_path
  std::string PinPath;        // pin_path; empty: /sys/fs/bpf/quarn
  XDPAttachMode XDPMode = XDPAttachMode::kAuto;
  int EventBufferSize = 0;  // perf pages per CPU; <= 0: 128
  int EventChanSize = 0;    // live event queue; <= 0: 4,096
  int MetricsPollMs = 0;    // <= 0: 1,000
};

inline constexpr const char* kDefaultPinPath = "/sys/fs/bpf/quarn";

// The manager's log: one message per call, without a newline.
using Logger = std::function<void(std::string_view)>;

// A listing with the error of the walk that made it (entries gathered
// before a failure are kept).
template <class T>
struct Listing {
  std::vector<T> items;
  base::Error error;
};

class Manager {
 public:
  // Applies the defaults; loads nothing. Without a logger the manager writes
  // to the process log with the prefix "[ebpf] ".
  Manager(Logger log, ManagerConfig cfg);
  ~Manager();  // stops when still running
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads, attaches and starts; the tasks end when ctx is cancelled or on
  // Stop. Fails with "ebpf manager already running on %s", "interface %q:
  // ...", "create pin path %s: ...", "load XDP: ...", "load TC: ..." or
  // "attach XDP: ..."; after a failure nothing stays attached or pinned.
  base::Error Start(const base::Context& ctx);
  // Ends the tasks, detaches, closes and removes the pin directory. Returns
  // at once, silently, when not running.
  void Stop();

  bool IsRunning() const;
  Status GetStatus() const;
  base::Result<Metrics> ReadMetrics() const;
  const ManagerConfig& config() const { return cfg_; }

  // The next event of the live queue, when there is one (never waits).
  std::optional<Event> TryNextEvent();

  // A loaded program's fd (XDP object first, then TC), or -1. For tests and
  // benchmarks that run programs directly.
  int ProgramFd(std::string_view name) const;

  // ---- configuration and tables (tables.cpp) ----
  base::Result<GlobalConfigAPI> GetGlobalConfig() const;
  base::Error UpdateGlobalConfig(const GlobalConfigAPI& c);
  base::Result<RateConfigAPI> GetRateConfig() const;
  base::Error UpdateRateConfig(const RateConfigAPI& c);
  base::Result<AnomalyConfigAPI> GetAnomalyConfig() const;
  base::Error UpdateAnomalyConfig(const AnomalyConfigAPI& c);
  base::Result<PortScanConfigAPI> GetPortScanConfig() const;
  base::Error UpdatePortScanConfig(const PortScanConfigAPI& c);
  base::Result<PortPolicyConfigAPI> GetPortPolicyConfig() const;
  base::Error UpdatePortPolicyConfig(const PortPolicyConfigAPI& c);
  base::Result<FullConfigAPI> GetFullConfig() const;
  base::Error UpdateFullConfig(const FullConfigAPI& c);

  // ttl_ns <= 0: no expiry.
  base::Error AddToBlocklist(std::string_view ip, int64_t ttl_ns);
  base::Error RemoveFromBlocklist(std::string_view ip);
  Listing<BlocklistEntry> ListBlocklist(int limit) const;
  base::Error AddToAllowlist(std::string_view ip, int64_t ttl_ns);
  base::Error RemoveFromAllowlist(std::string_view ip);
  Listing<AllowlistEntry> ListAllowlist(int limit) const;
  base::Error AddToEgressBlocklist(std::string_view ip, int64_t ttl_ns);
  base::Error RemoveFromEgressBlocklist(std::string_view ip);
  Listing<EgressBlocklistEntry> ListEgressBlocklist(int limit) const;

  base::Error BlockCountry(std::string_view code);
  base::Error UnblockCountry(std::string_view code);
  Listing<std::string> ListBlockedCountries() const;

  base::Error AddPortPolicy(const PortPolicyAPI& p);
  base::Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction);
  Listing<PortPolicyAPI> ListPortPolicies(int limit) const;

  Listing<Connection> ListConnections(int limit) const;
  Listing<BandwidthEntry> ListBandwidth(int limit) const;
  std::vector<Event> DrainRecentEvents(int limit) const;

  // addr: 4 or 16 bytes; mask: the network's mask of the same length.
  base::Error LoadGeoIPEntry(std::span<const uint8_t> addr, std::string_view country);
  base::Error LoadGeoCIDR(std::span<const uint8_t> addr, std::span<const uint8_t> mask);
  void ClearGeoCIDRs();

  static constexpr size_t maxRecentEvents = 1000;

 private:
  struct Handles;  // the map handles

  void logf(const std::string& msg) const { log_(msg); }
  base::Error loadXDP();
  base::Error loadTC();
  base::Error attachXDP();
  void attachTC();
  base::Error writeDefaultConfig();
  base::Error startPerfReader();
  void perfReaderLoop(base::Context ctx);
  void metricsPollerLoop(base::Context ctx);
  base::Result<MetricsVal> readRawMetrics() const;
  void cleanup();
  void removeOwnPins();
  uint64_t ktimeNow() const;
  Time wallTime(uint64_t kernel_ns) const;
  void pushEvent(Event e);

  // Address lists share one implementation.
  // hint: the list's index in quarn_list_hints, or -1 for a list without one.
  base::Error addToList(const loader::Map* map, const char* missing, uint32_t rule_type, int hint,
                        std::string_view ip, int64_t ttl_ns);
  base::Error removeFromList(const loader::Map* map, const char* missing, int hint, std::string_view ip);
  void setHint(int hint, bool on);
  // A change of the configuration maps the XDP program copies
  // (quarn_config_snapshot): write runs between marking the copy stale and
  // writing it anew from the maps, under configMu_.
  template <class F>
  base::Error changeConfig(F&& write);
  bool beginConfigChange();
  void endConfigChange();
  Listing<BlocklistEntry> iterateIPList(const loader::Map* map, const char* missing, int limit) const;
  void clearMap(const loader::Map* map);

  // Start and Stop run one at a time: Stop releases mu_ while it waits for
  // the tasks, and a Start in that window would replace the handles the
  // tasks still use.
  std::mutex lifecycleMu_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<loader::Collection> xdpColl_, tcColl_;
  std::unique_ptr<loader::Link> xdpLink_, tcIngressLink_, tcEgressLink_;
  std::unique_ptr<Handles> maps_;
  std::unique_ptr<loader::PerfReader> perfReader_;

  // Writers of the block and allow lists, one at a time, so that a list's
  // entries hint is never cleared while an entry goes in.
  std::mutex listMu_;

  // Writers of the configuration maps, one at a time, so that the XDP
  // program's copy is written from the maps after each change.
  std::mutex configMu_;
  uint32_t configSeq_ = 0;    // the copy's last sequence number; 0: none yet
  bool configCopyOff_ = false;  // a sequence write failed: no copy from now on

  // What this manager put into bpffs, and only that, goes on cleanup: the
  // pins it created (each with the id of its map, so a pin another program
  // put in its place since stays) and the directories of the pin path that
  // did not exist before the start (removed when empty, deepest first).
  struct OwnPin {
    std::string path;
    uint32_t mapId = 0;
  };
  std::vector<OwnPin> ownPins_;
  std::vector<std::string> madeDirs_;

  ManagerConfig cfg_;
  Logger log_;
  bool running_ = false;
  Time startedAt_{};
  int ifIndex_ = 0;
  std::string ifName_;

  // The live event queue (capacity EventChanSize); offers never wait.
  std::mutex eventsMu_;
  std::deque<Event> events_;

  mutable std::mutex recentEventsMu_;
  std::deque<Event> recentEvents_;  // oldest first

  std::atomic<int64_t> bootTimeOffset_{0};

  mutable std::shared_mutex lastMetricsMu_;
  std::optional<Metrics> lastMetrics_;
  MetricsVal prevMetrics_{};  // metrics task only
  std::optional<std::chrono::steady_clock::time_point> prevMetricsAt_;

  // Task control: cancel wakes the metrics task; the threads stand for the
  // wait group.
  std::mutex cancelMu_;
  std::condition_variable cancelCv_;
  bool cancelled_ = false;
  std::thread perfTask_, metricsTask_;
};

// The release field of /proc/version (its third field).
base::Result<std::string> kernelVersion();

// A pin path made clean ("/sys/fs/bpf//x/" is "/sys/fs/bpf/x"); empty gives
// the default. Fails unless it lies strictly below /sys/fs/bpf.
base::Result<std::string> CleanPinPath(const std::string& path);

// Rates of one metrics tick: per second over dt (seconds), 0 when dt <= 0 or
// a counter went down; drop_rate_pct over rx + tx.
void ComputeRates(Metrics& now, const MetricsVal* prev, double dt);

}  // namespace quarn::ebpf
