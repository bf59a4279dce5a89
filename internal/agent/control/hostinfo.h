// Host facts: identity, operating system, kernel, processors, memory, load,
// root disk, primary address, virtualisation, security modules and container
// runtime of the machine the agent runs on, plus the agent's version and kind.
//
// Static facts are gathered once per collector (the process-wide one behind
// CollectHostInfo: once per process) and cached; dynamic facts are read on
// every call. Every reader falls back silently: nothing here reports an
// error, and the record always encodes. Safe for concurrent use: concurrent
// first callers wait for the one static collection, later calls share the
// cache read-only and each reads the dynamic sources itself.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::agent::control {

struct HostInfo {
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string KernelName;
  std::string KernelRel;
  std::string Arch;
  int64_t CPUCount = 0;
  std::string CPUModel;
  double CPUMHz = 0;
  uint64_t MemoryTotal = 0;
  uint64_t MemoryUsed = 0;
  uint64_t MemoryFree = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  int64_t UptimeSec = 0;
  int64_t BootTime = 0;
  std::string AgentVersion;
  std::string AgentKind;
  std::string Distro;
  std::string DistroLike;
  std::string VirtType;
  std::string PublicIP;  // never filled, never written
  std::string Timezone;
  uint64_t DiskTotalBytes = 0;
  uint64_t DiskFreeBytes = 0;
  std::string PrimaryIP;
  std::string PrimaryInterface;
  std::string SELinuxMode;
  std::string AppArmorEnabled;
  std::string BPFLSMEnabled;
  std::string ContainerRuntime;
};

// The JSON form: the keys in field order, those marked "omitted when empty
// or 0" left out then, `public_ip` never written.
void AppendHostInfoJSON(std::string& out, const HostInfo& info);
std::string HostInfoJSON(const HostInfo& info);

// One network interface as the primary-address reader sees it.
struct NetInterface {
  struct Address {
    int family = 0;                   // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};  // 4 bytes used for AF_INET
  };
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<Address> addresses;  // in the order the system gives them
};

// The interfaces in the order the operating system gives them (getifaddrs).
std::vector<NetInterface> ListInterfaces();

// Where the readers look. The defaults are the live machine; tests feed
// fixture trees. The uname and statfs calls and the host name stay live.
struct HostFactsSources {
  std::string root = "/";                               // files are read below it
  std::function<std::vector<NetInterface>()> interfaces;  // empty: ListInterfaces
  std::optional<std::string> search_path;               // for systemd-detect-virt; none: $PATH
  std::chrono::milliseconds detect_virt_limit{5000};    // then the program is killed
};

// A collector with its own static cache.
class HostFacts {
 public:
  explicit HostFacts(HostFactsSources sources = {});

  // Static facts gathered on the first call (concurrent first callers
  // wait), then copied; AgentKind = kind; uptime and dynamic facts fresh.
  HostInfo Collect(std::string_view kind);

  // How many times the static facts were gathered: 0 before the first
  // call, 1 after.
  int static_collections() const;

 private:
  void GatherStatic();

  HostFactsSources sources_;
  std::once_flag once_;
  HostInfo static_;
  std::atomic<int> gathered_{0};
};

// The process-wide collector over the live machine.
HostInfo CollectHostInfo(std::string_view kind);

}  // namespace quarn::agent::control
