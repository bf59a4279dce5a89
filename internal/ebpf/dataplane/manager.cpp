/*
 * Brings two BPF objects into the kernel, attaches them to one interface, and takes everything
 * down again. Start runs in a fixed order: pin directory, XDP object, TC object (which borrows XDP
 * maps), links, default configuration, then two threads. The perf thread turns kernel samples into
 * events for two queues, while the metrics thread turns counters into rates for ReadMetrics. Stop
 * reverses this, and joins both threads before cleanup frees the handles they use without holding
 * mu_. A sequence number in a hints map tells the XDP program whether its copied configuration is
 * current.
 */
#include "internal/ebpf/dataplane/manager.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/ebpf/dataplane/manager_internal.h"

namespace quarn::ebpf {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBpfRoot = "/sys/fs/bpf";

// Every map either object may hold, with its kind and sizes.
constexpr loader::MapLayout kLayouts[] = {
    {"quarn_config", BPF_MAP_TYPE_HASH, 4, sizeof(GlobalConfig)},
    {"quarn_blocklist", BPF_MAP_TYPE_HASH, sizeof(IPKey), sizeof(IPListVal)},
    {"quarn_allowlist", BPF_MAP_TYPE_HASH, sizeof(IPKey), sizeof(IPListVal)},
    {"quarn_egress_blocklist", BPF_MAP_TYPE_HASH, sizeof(IPKey), sizeof(IPListVal)},
    {"quarn_rate_config", BPF_MAP_TYPE_HASH, 4, sizeof(RateConfig)},
    {"quarn_rate_state", BPF_MAP_TYPE_LRU_HASH, sizeof(IPKey), sizeof(layout::RateState)},
    {"quarn_syn_state", BPF_MAP_TYPE_LRU_HASH, sizeof(IPKey), sizeof(layout::SynState)},
    {"quarn_conntrack", BPF_MAP_TYPE_LRU_HASH, sizeof(ConnKey), sizeof(ConnVal)},
    {"quarn_geoip", BPF_MAP_TYPE_HASH, sizeof(IPKey), sizeof(GeoVal)},
    {"quarn_geo_blocked", BPF_MAP_TYPE_HASH, 2, sizeof(GeoCountryVal)},
    {"quarn_geo_cidr4", BPF_MAP_TYPE_LPM_TRIE, sizeof(geoCIDRv4Key), 1},
    {"quarn_geo_cidr6", BPF_MAP_TYPE_LPM_TRIE, sizeof(geoCIDRv6Key), 1},
    {"quarn_metrics", BPF_MAP_TYPE_PERCPU_ARRAY, 4, sizeof(MetricsVal)},
    {"quarn_events", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4},
    {"quarn_portscan_config", BPF_MAP_TYPE_HASH, 4, sizeof(PortScanConfig)},
    {"quarn_portscan", BPF_MAP_TYPE_LRU_HASH, sizeof(IPKey), sizeof(layout::PortScanState)},
    {"quarn_port_policy", BPF_MAP_TYPE_HASH, sizeof(PortPolicyKey), sizeof(PortPolicyVal)},
    {"quarn_port_policy_config", BPF_MAP_TYPE_HASH, 4, sizeof(PortPolicyConfig)},
    {"quarn_bandwidth", BPF_MAP_TYPE_LRU_HASH, sizeof(IPKey), sizeof(BwState)},
    {"quarn_anomaly_config", BPF_MAP_TYPE_HASH, 4, sizeof(AnomalyConfig)},
    {"quarn_list_hints", BPF_MAP_TYPE_ARRAY, 4, 4},
    {"quarn_config_snapshot", BPF_MAP_TYPE_ARRAY, 4, sizeof(layout::ConfigSnapshot)},
};

// The XDP object's maps that the TC object uses in place of its own.
constexpr const char* kSharedMaps[] = {"quarn_config",      "quarn_conntrack",          "quarn_events",
                                       "quarn_metrics",     "quarn_port_policy",        "quarn_port_policy_config",
                                       "quarn_egress_blocklist"};

base::Error ErrnoError(int err) { return base::Error(std::strerror(err)); }

// Reads the whole object file and parses it.
base::Result<std::unique_ptr<loader::Collection>> loadSpec(const std::string& path, const std::string& name,
                                                           const std::string& pin_root) {
  // Rejected here so that the message names the missing setting and not a failed open of an empty
  // path.
  if (path.empty()) return base::Error("BPF object path not configured");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("read " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error("read " + path + ": read failed");
  auto coll = loader::Collection::Open(ss.str(), name, pin_root);
  if (!coll.ok()) return coll.error().wrap("parse " + path);
  return coll;
}

// On failure ok is false and the result is 0, because ts starts zeroed. The caller must test ok
// before using the number.
int64_t ClockNs(clockid_t id, bool& ok) {
  timespec ts{};
  ok = clock_gettime(id, &ts) == 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// True when path names a real directory on a bpf filesystem, reached
// without links.
bool IsBpffsDirectory(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  // canonical also fails for a directory that no longer exists, so removeOwnPins skips such an
  // entry. A link anywhere in the path makes the resolved text differ from the given one.
  if (ec || canon.string() != path) return false;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  struct statfs sfs{};
  return statfs(path.c_str(), &sfs) == 0 && static_cast<unsigned long>(sfs.f_type) == BPF_FS_MAGIC;
}

// The directories of a clean path that do not exist yet, deepest first.
std::vector<std::string> MissingDirectories(const std::string& path) {
  // With only /sys/fs/bpf present, "/sys/fs/bpf/a/b" gives {"/sys/fs/bpf/a/b", "/sys/fs/bpf/a"}.
  // The path must have no trailing slash, or its last directory would be listed twice. The
  // has_relative_path test ends the walk at "/", whose parent is itself.
  std::vector<std::string> out;
  for (fs::path p = path; p.has_relative_path(); p = p.parent_path()) {
    struct stat st{};
    if (lstat(p.c_str(), &st) == 0) break;
    out.push_back(p.string());
  }
  return out;
}

// 0 stands for "unknown": the kernel numbers maps from 1, and removeOwnPins leaves a pin recorded
// with id 0 in place.
uint32_t MapId(int fd) {
  bpf_map_info info{};
  uint32_t len = sizeof info;
  return bpf_obj_get_info_by_fd(fd, &info, &len) == 0 ? info.id : 0;
}

}  // namespace

base::Result<std::string> CleanPinPath(const std::string& path) {
  std::string p = path.empty() ? kDefaultPinPath : path;
  // This works on the text alone and touches no file. "/sys/fs/bpf/../x" becomes "/sys/fs/x" and
  // then fails the prefix test below, so ".." can't lead out of the root.
  std::string clean = fs::path(p).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const std::string root = std::string(kBpfRoot) + "/";
  // The slash at the end of root matters: "/sys/fs/bpfother" doesn't match it, and neither does
  // "/sys/fs/bpf" itself, which has lost its trailing slash by now.
  if (clean.rfind(root, 0) != 0 || clean.size() <= root.size())
    return base::Error("not below " + std::string(kBpfRoot));
  return clean;
}

base::Result<std::string> kernelVersion() {
  std::ifstream in("/proc/version");
  if (!in) return base::Error(std::string("open /proc/version: ") + std::strerror(errno));
  std::string a, b, c;
  in >> a >> b >> c;
  // Extraction stops at the first field it can't read and leaves c empty, so this one test covers
  // an empty line and a short one.
  if (c.empty()) return base::Error("unexpected /proc/version format");
  return c;
}

// With 1,000 packets in prev, 4,000 now and dt 1.5, pps is 3,000 / 1.5 = 2,000. The bps field is
// the byte difference per second, with no factor of eight. A null prev, as on the first tick,
// gives rates of 0.
void ComputeRates(Metrics& now, const MetricsVal* prev, double dt) {
  const MetricsVal& c = now.counters;
  now.pps = 0;
  now.bps = 0;
  if (prev && dt > 0) {
    // A counter that went down (the maps were made anew) gives no rate.
    if (c.RxPackets >= prev->RxPackets) now.pps = static_cast<double>(c.RxPackets - prev->RxPackets) / dt;
    if (c.RxBytes >= prev->RxBytes) now.bps = static_cast<double>(c.RxBytes - prev->RxBytes) / dt;
  }
  // This share is taken over the running totals and not over the last tick: 50 dropped with 900
  // received and 100 sent gives 5 percent. The zero test avoids a division by zero before any
  // traffic.
  uint64_t total = c.RxPackets + c.TxPackets;
  now.drop_rate_pct = total != 0 ? static_cast<double>(c.DroppedPackets) / static_cast<double>(total) * 100 : 0;
}

Manager::Manager(Logger log, ManagerConfig cfg) : maps_(std::make_unique<Handles>()), cfg_(std::move(cfg)) {
  // Start and both tasks use these fields without checking them again, so zero and negative values
  // must be replaced here. A negative EventChanSize, for one, would turn into a huge limit when
  // pushEvent casts it to size_t.
  if (cfg_.PinPath.empty()) cfg_.PinPath = kDefaultPinPath;
  if (cfg_.EventBufferSize <= 0) cfg_.EventBufferSize = 128;
  if (cfg_.EventChanSize <= 0) cfg_.EventChanSize = 4096;
  if (cfg_.MetricsPollMs <= 0) cfg_.MetricsPollMs = 1000;
  log_ = log ? std::move(log) : Logger([](std::string_view m) { base::Log("[ebpf] " + std::string(m)); });
}

// Destroying a std::thread that is still joinable terminates the process, so the tasks must be
// joined before the members go.
Manager::~Manager() { Stop(); }

base::Error Manager::Start(const base::Context& ctx) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  // Held for writing until Start returns, so readers wait for a complete manager. The new threads
  // may run before that, which works because they don't take mu_.
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (running_) return base::Error("ebpf manager already running on " + ifName_);

  // Resolved before anything is created, so an unknown interface can return without cleanup.
  unsigned idx = if_nametoindex(cfg_.Interface.c_str());
  if (idx == 0) return ErrnoError(errno).wrap("interface " + base::Quote(cfg_.Interface));
  ifIndex_ = static_cast<int>(idx);
  ifName_ = cfg_.Interface;

  auto pin = CleanPinPath(cfg_.PinPath);
  if (!pin.ok()) return pin.error().wrap("create pin path " + cfg_.PinPath);
  cfg_.PinPath = *pin;
  // Must be worked out before create_directories, after which nothing would be missing and cleanup
  // would leave the new directories behind.
  madeDirs_ = MissingDirectories(cfg_.PinPath);
  std::error_code ec;
  fs::create_directories(cfg_.PinPath, ec);
  if (ec) {
    // Some of the upper directories may have been made before the failure; cleanup removes those
    // as well.
    cleanup();
    return base::Error(ec.message()).wrap("create pin path " + cfg_.PinPath);
  }
  // A directory that was there before belongs to someone else: its mode stays.
  if (!madeDirs_.empty()) chmod(cfg_.PinPath.c_str(), 0700);

  // Has to come before loadTC, which takes maps out of xdpColl_. Each failing step from here to
  // attachXDP undoes the earlier ones through cleanup, which copes with members that are still
  // null.
  if (auto e = loadXDP(); !e.ok()) {
    cleanup();
    return e.wrap("load XDP");
  }
  if (auto e = loadTC(); !e.ok()) {
    cleanup();
    return e.wrap("load TC");
  }
  if (auto e = attachXDP(); !e.ok()) {
    cleanup();
    return e.wrap("attach XDP");
  }
  // From here on a failure is logged and the start goes on. Without a perf reader, for instance,
  // the XDP link stays up and the perf task returns at once.
  attachTC();
  if (auto e = changeConfig([this] { return writeDefaultConfig(); }); !e.ok())
    logf("WARN: write default config: " + e.message());
  if (auto e = startPerfReader(); !e.ok()) logf("WARN: start perf reader: " + e.message());

  bool ok1 = false, ok2 = false;
  int64_t wall = ClockNs(CLOCK_REALTIME, ok1), mono = ClockNs(CLOCK_MONOTONIC, ok2);
  // Added to a monotonic kernel time, this gives wall time. With the wall clock at 1,000,000 s and
  // the monotonic clock at 400 s the offset is 999,600 s, so an event stamped 410 s falls at
  // 1,000,010 s. If either clock can't be read, the previous offset stays.
  if (ok1 && ok2) bootTimeOffset_.store(wall - mono);

  {
    std::lock_guard<std::mutex> l(cancelMu_);
    cancelled_ = false;
  }
  // A sample of an earlier run would turn the first tick's rates into
  // differences of unrelated counters.
  prevMetrics_ = MetricsVal{};
  prevMetricsAt_.reset();
  {
    std::unique_lock<std::shared_mutex> l(lastMetricsMu_);
    lastMetrics_.reset();
  }
  running_ = true;
  startedAt_ = std::chrono::system_clock::now();
  // ctx is captured by value because the caller's reference may end before the threads do.
  // Assigning over a joinable std::thread would terminate the process; that can't happen here,
  // since Stop joins both under lifecycleMu_ before another Start gets in.
  perfTask_ = std::thread([this, ctx] { perfReaderLoop(ctx); });
  metricsTask_ = std::thread([this, ctx] { metricsPollerLoop(ctx); });

  logf("eBPF started: iface=" + ifName_ + " (idx " + std::to_string(ifIndex_) + ") xdp=" + String(cfg_.XDPMode) +
       " pin=" + cfg_.PinPath);
  return {};
}

// A cancelled context ends the tasks but leaves running_ set and the programs attached, so Stop is
// still needed to release them.
void Manager::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!running_) return;
  logf("stopping eBPF on " + ifName_ + " \u2026");
  running_ = false;
  {
    std::lock_guard<std::mutex> l(cancelMu_);
    // Set under cancelMu_ so that the change can't slip in between the metrics task's test and its
    // wait, where the notification would be lost.
    cancelled_ = true;
  }
  cancelCv_.notify_all();
  // The perf task checks closed() when a read fails, and that is its way out. The reader object
  // itself must live until the join below.
  if (perfReader_) perfReader_->Close();
  // Waiting without mu_ lets readers such as GetStatus go on. They see running_ false, while the
  // map handles remain valid until cleanup.
  lock.unlock();
  if (perfTask_.joinable()) perfTask_.join();
  if (metricsTask_.joinable()) metricsTask_.join();
  // Taken again because cleanup frees handles that readers use under the shared lock.
  lock.lock();
  cleanup();
  logf("eBPF stopped");
}

bool Manager::IsRunning() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return running_;
}

int Manager::ProgramFd(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (xdpColl_ && xdpColl_->HasProgram(name)) return xdpColl_->ProgramFd(name);
  if (tcColl_ && tcColl_->HasProgram(name)) return tcColl_->ProgramFd(name);
  return -1;
}

base::Error Manager::loadXDP() {
  auto coll = loadSpec(cfg_.XDPObjectPath, "quarn_xdp", cfg_.PinPath);
  if (!coll.ok()) return coll.error();
  // Checked before Load, so an object whose maps don't fit the table is refused before it creates
  // or pins anything.
  if (auto e = (*coll)->CheckLayout(kLayouts); !e.ok()) return e.wrap("new XDP collection");
  // Pins already in place are reused by the load and are not this
  // manager's to remove.
  std::vector<std::pair<bpf_map*, std::string>> fresh;
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, (*coll)->raw()) {
    const char* pin = bpf_map__pin_path(map);
    struct stat st{};
    // Only ENOENT counts as "not there yet". After any other lstat error the pin isn't recorded,
    // and so cleanup leaves it alone.
    if (pin && lstat(pin, &st) != 0 && errno == ENOENT) fresh.emplace_back(map, pin);
  }
  if (auto e = (*coll)->Load(); !e.ok()) {
    // A map pinned before a later map or program failed stays pinned.
    for (auto& [m, path] : fresh)
      if (bpf_map__is_pinned(m)) ownPins_.push_back({path, MapId(bpf_map__fd(m))});
    return e.wrap("new XDP collection");
  }
  for (auto& [m, path] : fresh)
    if (bpf_map__is_pinned(m)) ownPins_.push_back({path, MapId(bpf_map__fd(m))});
  xdpColl_ = std::move(*coll);
  Handles& h = *maps_;
  // A lookup may give null when the object lacks the map, so users of these handles test them
  // first.
  auto m = [&](const char* n) { return xdpColl_->FindMap(n); };
  h.configMap = m("quarn_config");
  h.blocklistMap = m("quarn_blocklist");
  h.allowlistMap = m("quarn_allowlist");
  h.rateConfigMap = m("quarn_rate_config");
  h.rateStateMap = m("quarn_rate_state");
  h.synStateMap = m("quarn_syn_state");
  h.conntrackMap = m("quarn_conntrack");
  h.geoipMap = m("quarn_geoip");
  h.geoBlockedMap = m("quarn_geo_blocked");
  h.geoCIDR4Map = m("quarn_geo_cidr4");
  h.geoCIDR6Map = m("quarn_geo_cidr6");
  h.metricsMap = m("quarn_metrics");
  h.eventsMap = m("quarn_events");
  h.portscanMap = m("quarn_portscan");
  h.portscanCfgMap = m("quarn_portscan_config");
  h.portPolicyMap = m("quarn_port_policy");
  h.portPolicyCfgMap = m("quarn_port_policy_config");
  h.egressBlocklistMap = m("quarn_egress_blocklist");
  h.listHintsMap = m("quarn_list_hints");
  h.configSnapshotMap = m("quarn_config_snapshot");
  configSeq_ = 0;  // fresh maps: the program reads the configuration maps until the first copy
  configCopyOff_ = false;
  return {};
}

base::Error Manager::loadTC() {
  auto coll = loadSpec(cfg_.TCObjectPath, "quarn_tc", "");
  if (!coll.ok()) return coll.error();
  if (auto e = (*coll)->CheckLayout(kLayouts); !e.ok()) return e.wrap("new TC collection");
  // Maps must be replaced before Load, which would otherwise create the TC object's own. Both
  // programs then work on the same entries, such as one connection table. A name the XDP object
  // lacks is skipped.
  for (const char* name : kSharedMaps) {
    const loader::Map* shared = xdpColl_->FindMap(name);
    if (!shared) continue;
    if (auto e = (*coll)->ReuseMap(name, *shared); !e.ok()) return e.wrap("new TC collection");
  }
  if (auto e = (*coll)->Load(); !e.ok()) return e.wrap("new TC collection");
  tcColl_ = std::move(*coll);
  // These two handles come from the TC object, so they stay null until loadTC has succeeded.
  maps_->bandwidthMap = tcColl_->FindMap("quarn_bandwidth");
  maps_->anomalyConfigMap = tcColl_->FindMap("quarn_anomaly_config");
  return {};
}

base::Error Manager::attachXDP() {
  int fd = xdpColl_->ProgramFd("quarn_xdp_firewall");
  if (fd < 0) return base::Error("XDP program 'quarn_xdp_firewall' not found in collection");
  auto link = loader::Link::AttachXDP(fd, ifIndex_, XDPFlags(cfg_.XDPMode));
  if (!link.ok()) return link.error().wrap("attach XDP to " + ifName_);
  xdpLink_ = std::move(*link);
  return {};
}

// The two directions are independent: a failed attach is logged and its link stays null, which
// GetStatus reports as not attached. A program the object doesn't hold is passed over without a
// message.
void Manager::attachTC() {
  int in = tcColl_->ProgramFd("quarn_tc_ingress");
  if (in >= 0) {
    auto link = loader::Link::AttachTCX(in, ifIndex_, false);
    if (link.ok()) {
      tcIngressLink_ = std::move(*link);
    } else {
      logf("WARN: TCX ingress attach failed: " + link.error().message());
    }
  }
  int out = tcColl_->ProgramFd("quarn_tc_egress");
  if (out >= 0) {
    auto link = loader::Link::AttachTCX(out, ifIndex_, true);
    if (link.ok()) {
      tcEgressLink_ = std::move(*link);
    } else {
      logf("WARN: TCX egress attach failed: " + link.error().message());
    }
  }
}

// Only the global record decides the result: if its write fails, the others aren't tried. Failures
// of the later records are logged. The port-scan record gets no default here.
base::Error Manager::writeDefaultConfig() {
  const uint32_t zero = 0;
  if (!maps_->configMap) return base::Error("config map not loaded");
  GlobalConfig g{};
  g.Enabled = 1;
  g.Mode = 1;
  g.LogAllowed = 0;
  g.LogBlocked = 1;
  g.EnableConntrack = 1;
  g.EnableSynflood = 1;
  g.EnableRatelimit = 1;
  g.EnableGeoblock = 0;
  g.MaxPayloadBytes = 0;
  if (auto e = maps_->configMap->Put(zero, g); !e.ok()) return e;
  if (maps_->rateConfigMap) {
    RateConfig r{};
    r.WindowNs = 1000000000;
    r.MaxPPS = 10000;
    r.MaxBPS = 12500000;
    r.MaxSynPPS = 1000;
    r.BurstPPS = 2000;
    r.BurstSyn = 200;
    r.Action = QUARN_LIMIT_LOG;
    if (auto e = maps_->rateConfigMap->Put(zero, r); !e.ok()) logf("WARN: set default rate config: " + e.message());
  }
  if (maps_->anomalyConfigMap) {
    // Filled by position, so reordering the fields of AnomalyConfig would change what is written
    // without a compile error.
    AnomalyConfig a{1, 1, 1, QUARN_LIMIT_LOG};
    if (auto e = maps_->anomalyConfigMap->Put(zero, a); !e.ok())
      logf("WARN: set default anomaly config: " + e.message());
  }
  if (maps_->portPolicyCfgMap) {
    PortPolicyConfig p{};
    if (auto e = maps_->portPolicyCfgMap->Put(zero, p); !e.ok())
      logf("WARN: set default port policy config: " + e.message());
  }
  return {};
}

bool Manager::beginConfigChange() {
  if (!maps_->configSnapshotMap || !maps_->listHintsMap || configCopyOff_) return false;
  const uint32_t idx = QUARN_HINT_CONFIG_SEQ;
  // An odd number marks the copy as stale. 4 becomes 5, and 5 stays 5 when the last change never
  // got its even number, so the marker is odd whatever happened before.
  const uint32_t odd = configSeq_ | 1;
  if (!maps_->listHintsMap->Put(idx, odd).ok()) {
    // An array write at an index the map holds does not fail; this one
    // lacks it (an object of another make), so no copy was ever announced
    // and the program keeps reading the maps.
    configCopyOff_ = true;
    return false;
  }
  configSeq_ = odd;
  return true;
}

// Call this only after beginConfigChange returned true: it uses the snapshot and hints maps
// without testing them, and counts on configSeq_ being odd. A record that can't be read leaves its
// Present bit clear, so its zeros aren't taken for settings.
void Manager::endConfigChange() {
  const uint32_t zero = 0;
  layout::ConfigSnapshot c{};
  if (maps_->configMap && maps_->configMap->Get(zero, c.Global).ok()) c.Present |= QUARN_SNAP_GLOBAL;
  if (maps_->rateConfigMap && maps_->rateConfigMap->Get(zero, c.Rate).ok()) {
    // The limits are derived from the rate record just read, so the two parts of the copy agree.
    c.Limits = layout::quarn_rate_limits(&c.Rate);
    c.Present |= QUARN_SNAP_RATE;
  }
  if (maps_->portscanCfgMap && maps_->portscanCfgMap->Get(zero, c.PortScan).ok()) c.Present |= QUARN_SNAP_PORTSCAN;
  if (maps_->portPolicyCfgMap && maps_->portPolicyCfgMap->Get(zero, c.PortPolicy).ok())
    c.Present |= QUARN_SNAP_PORTPOLICY;
  for (uint32_t h : QUARN_LIST_HINTS) {
    uint32_t v = 0;
    c.ListHints |= layout::quarn_hint_bit(h, maps_->listHintsMap->Get(h, v).ok() ? &v : nullptr);
  }
  // A failed write leaves the number odd: the program reads the maps.
  if (!maps_->configSnapshotMap->Put(zero, c).ok()) return;
  // From 5 this gives 6. From 4,294,967,295 the sum wraps to 0, which is why the next line moves
  // on to 2.
  uint32_t even = configSeq_ + 1;
  if (even == 0) even = 2;  // 0 means "no copy"
  const uint32_t idx = QUARN_HINT_CONFIG_SEQ;
  // Written after the copy, so an even number is not announced while the copy is incomplete. If
  // this write fails, configSeq_ stays odd and the next change starts from there.
  if (maps_->listHintsMap->Put(idx, even).ok()) configSeq_ = even;
}

base::Error Manager::startPerfReader() {
  if (!maps_->eventsMap) return base::Error("events map not loaded");
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The size is in bytes: with 4,096-byte pages and the default of 128 it comes to 524,288.
  auto r = loader::PerfReader::New(*maps_->eventsMap, page * static_cast<size_t>(cfg_.EventBufferSize));
  if (!r.ok()) return r.error().wrap("perf reader");
  perfReader_ = std::move(*r);
  return {};
}

Time Manager::wallTime(uint64_t kernel_ns) const {
  int64_t ns = bootTimeOffset_.load() + static_cast<int64_t>(kernel_ns);
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

uint64_t Manager::ktimeNow() const {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t k = now - bootTimeOffset_.load();
  // A time before the monotonic clock's zero is held at 0, since the cast would turn a negative
  // value into a huge one.
  return k < 0 ? 0 : static_cast<uint64_t>(k);
}

void Manager::pushEvent(Event e) {
  {
    std::lock_guard<std::mutex> l(eventsMu_);
    // When the live queue is full the new event is dropped and the waiting ones stay; the recent
    // list below does the opposite and drops its oldest. This push copies e, because the second
    // one moves it away.
    if (events_.size() < static_cast<size_t>(cfg_.EventChanSize)) events_.push_back(e);
  }
  std::lock_guard<std::mutex> l(recentEventsMu_);
  recentEvents_.push_back(std::move(e));
  while (recentEvents_.size() > maxRecentEvents) recentEvents_.pop_front();
}

std::optional<Event> Manager::TryNextEvent() {
  std::lock_guard<std::mutex> l(eventsMu_);
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// The perf task. perfReader_ stays valid: Stop joins this task before cleanup.
void Manager::perfReaderLoop(base::Context ctx) {
  loader::PerfReader* reader = perfReader_.get();
  if (!reader) return;
  loader::PerfRecord rec;
  for (;;) {
    if (auto err = reader->Read(rec); !err.ok()) {
      // An error ends the loop only when the reader is closed or the context cancelled; others are
      // logged and the read is tried again.
      if (reader->closed() || ctx.Cancelled()) return;
      logf("perf read error: " + err.message());
      continue;
    }
    // Such a record reports a count of lost samples, so it isn't parsed as an event.
    if (rec.lost > 0) {
      logf("perf lost " + std::to_string(rec.lost) + " samples");
      continue;
    }
    auto data = ParsePerfEvent(rec.sample);
    if (!data.ok()) continue;
    Event e = ToEvent(*data);
    e.timestamp = wallTime(data->Timestamp);
    pushEvent(std::move(e));
  }
}

// The metrics task: one tick every MetricsPollMs until Stop or ctx ends (the
// context is looked at least every 100 ms).
void Manager::metricsPollerLoop(base::Context ctx) {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(cfg_.MetricsPollMs);
  auto next = clock::now() + interval;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(cancelMu_);
      // The loop tests again after every wake-up, since a condition variable may wake without
      // cause. The wait is cut to 100 ms because nothing here signals cancelCv_ when ctx is
      // cancelled.
      while (!cancelled_ && !ctx.Cancelled() && clock::now() < next)
        cancelCv_.wait_until(l, std::min(next, clock::now() + std::chrono::milliseconds(100)));
      if (cancelled_ || ctx.Cancelled()) return;
    }
    // Adding to the due time, not to the current one, keeps ticks from drifting. After a stall the
    // missed ticks are skipped: due at 5.0 s but woken at 8.2 s with a 1 s interval, 6.0 s is
    // already past, so the next is 9.2 s.
    next += interval;
    if (next < clock::now()) next = clock::now() + interval;

    auto raw = readRawMetrics();
    // The previous sample and its time stay as they are, so the next good tick divides by the
    // whole span since then.
    if (!raw.ok()) continue;
    Metrics m;
    m.counters = *raw;
    m.timestamp = std::chrono::system_clock::now();
    auto at = clock::now();
    double dt = prevMetricsAt_ ? std::chrono::duration<double>(at - *prevMetricsAt_).count() : 0;
    ComputeRates(m, prevMetricsAt_ ? &prevMetrics_ : nullptr, dt);
    prevMetrics_ = *raw;
    prevMetricsAt_ = at;
    std::unique_lock<std::shared_mutex> l(lastMetricsMu_);
    lastMetrics_ = m;
  }
}

// Takes no lock: the metrics task relies on Stop joining it before cleanup, and ReadMetrics holds
// mu_ around the call.
base::Result<MetricsVal> Manager::readRawMetrics() const {
  const loader::Map* map = maps_->metricsMap;
  if (!map) return base::Error("metrics map not loaded");
  const uint32_t zero = 0;
  std::vector<uint8_t> per_cpu;
  if (auto e = map->LookupPerCPU(&zero, per_cpu); !e.ok()) return e.wrap("metrics lookup");
  // The record is fifteen 64-bit counters: add them up as plain integers and
  // copy the totals into the record, never reading it through another type.
  constexpr size_t n = sizeof(MetricsVal) / sizeof(uint64_t);
  static_assert(n * sizeof(uint64_t) == sizeof(MetricsVal));
  uint64_t total[n] = {};
  // per_cpu holds one record after another: with 30 received packets on one CPU and 12 on another,
  // the total is 42. The bound leaves out an incomplete record at the end.
  for (size_t off = 0; off + sizeof(MetricsVal) <= per_cpu.size(); off += sizeof(MetricsVal)) {
    uint64_t v[n];
    std::memcpy(v, per_cpu.data() + off, sizeof v);
    for (size_t i = 0; i < n; i++) total[i] += v[i];
  }
  MetricsVal sum;
  std::memcpy(&sum, total, sizeof sum);
  return sum;
}

// Prefers the last tick's result, which also remains after Stop until the next Start clears it.
// Before the first tick it reads the map itself, with rates of 0. The locks are taken one after
// the other: Start takes lastMetricsMu_ while holding mu_, so nesting them the other way round
// could deadlock.
base::Result<Metrics> Manager::ReadMetrics() const {
  {
    std::shared_lock<std::shared_mutex> l(lastMetricsMu_);
    if (lastMetrics_) return *lastMetrics_;
  }
  base::Result<MetricsVal> raw = base::Error("metrics map not loaded");
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    raw = readRawMetrics();
  }
  if (!raw.ok()) return raw.error();
  Metrics m;
  m.counters = *raw;
  m.timestamp = std::chrono::system_clock::now();
  ComputeRates(m, nullptr, 0);
  return m;
}

Status Manager::GetStatus() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  Status s;
  s.running = running_;
  s.interface = ifName_;
  s.interface_idx = ifIndex_;
  s.xdp_attached = xdpLink_ != nullptr;
  s.tc_ingress_attached = tcIngressLink_ != nullptr;
  s.tc_egress_attached = tcEgressLink_ != nullptr;
  s.xdp_mode = String(cfg_.XDPMode);
  s.pin_path = cfg_.PinPath;
  if (running_) {
    s.started_at = startedAt_;
    s.uptime_seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - startedAt_).count();
  }
  if (auto kv = kernelVersion(); kv.ok()) s.kernel_version = *kv;
  // The map handles are null once stopped, so configuration and policies are left at their
  // defaults.
  if (!running_) return s;

  const uint32_t zero = 0;
  FullConfigAPI full;
  const Handles& h = *maps_;
  if (GlobalConfig g{}; h.configMap && h.configMap->Get(zero, g).ok()) full.global = ToAPI(g);
  if (RateConfig r{}; h.rateConfigMap && h.rateConfigMap->Get(zero, r).ok()) full.rate = ToAPI(r);
  if (AnomalyConfig a{}; h.anomalyConfigMap && h.anomalyConfigMap->Get(zero, a).ok()) full.anomaly = ToAPI(a);
  if (PortScanConfig p{}; h.portscanCfgMap && h.portscanCfgMap->Get(zero, p).ok()) full.port_scan = ToAPI(p);
  s.config = full;

  PortPoliciesSnapshot snap;
  if (PortPolicyConfig pc{}; h.portPolicyCfgMap && h.portPolicyCfgMap->Get(zero, pc).ok()) snap.config = ToAPI(pc);
  if (h.portPolicyMap) {
    PortPolicyKey key{}, next{};
    bool found = false;
    const void* prev = nullptr;
    while (snap.policies.size() < 500 && h.portPolicyMap->NextKey(prev, &next, found).ok() && found) {
      // The walk needs the previous key while it writes the following one, so the key is copied
      // out of next and prev points at the copy.
      key = next;
      prev = &key;
      PortPolicyVal v{};
      // An entry may be removed between the walk and this read; it is then left out.
      if (!h.portPolicyMap->Get(key, v).ok()) continue;
      PortPolicyAPI p;
      p.port = key.Port;
      p.proto = PortPolicyProtoText(key.Proto);
      p.direction = PortPolicyDirectionText(key.Direction);
      p.action = PortPolicyActionText(v.Action);
      p.hit_count = v.HitCount;
      snap.policies.push_back(std::move(p));
    }
  }
  s.port_policies = std::move(snap);
  return s;
}

// The caller must hold mu_ for writing, with no task running. Links go first, so the programs are
// detached before their maps are released. The handles point into the collections and are cleared
// along with them.
void Manager::cleanup() {
  xdpLink_.reset();
  tcIngressLink_.reset();
  tcEgressLink_.reset();
  perfReader_.reset();
  removeOwnPins();
  tcColl_.reset();
  xdpColl_.reset();
  *maps_ = Handles{};
}

void Manager::removeOwnPins() {
  for (const OwnPin& pin : ownPins_) {
    int fd = bpf_obj_get(pin.path.c_str());
    if (fd < 0) continue;  // gone already
    // Opening the pin again shows which map it names now. A differing id means that the path was
    // taken over since, and the pin stays.
    bool ours = pin.mapId != 0 && MapId(fd) == pin.mapId;
    close(fd);
    if (ours) unlink(pin.path.c_str());
  }
  ownPins_.clear();
  // Deepest first; a directory that still holds anything (another
  // program's pins) stays.
  for (const std::string& dir : madeDirs_)
    if (IsBpffsDirectory(dir)) rmdir(dir.c_str());
  madeDirs_.clear();
}

}  // namespace quarn::ebpf
