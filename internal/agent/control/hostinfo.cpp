/*
 * Collects facts about the machine into one record and writes that record as JSON. Collect fills
 * the static part once, under a once flag, then copies it and overlays uptime, memory use, load,
 * disk and primary address, read anew for each call. The copy is what callers get, so the shared
 * record stays unchanged after the first gathering and can be read without a lock. The parsing of
 * system files is left to the readers; interface listing and JSON writing are done here.
 * CollectHostInfo puts one long-lived collector behind a plain function.
 */
#include "internal/agent/control/hostinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <limits.h>

#include "internal/agent/control/hostinfo_readers.h"
#include "internal/base/json.h"
#include "internal/base/version.h"

namespace quarn::agent::control {
namespace {

#if defined(__x86_64__)
// Picked when compiling, so it names the build and not the machine: a 386 build on a 64-bit kernel
// still reports 386.
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string Hostname() {
  // Zero-filled, with the last byte kept out of the call, so the name is terminated even if the
  // system cuts it short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Writes one flat JSON object into a caller's string. The closing brace comes from the destructor,
// so the text is complete only once the object has gone out of scope.
class JSONObject {
 public:
  explicit JSONObject(std::string& out) : out_(out) { out_.push_back('{'); }
  ~JSONObject() { out_.push_back('}'); }

  void Text(std::string_view key, std::string_view v, bool omit_empty = false) {
    if (omit_empty && v.empty()) return;
    Key(key);
    base::AppendJSONString(out_, v);
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    out_.append(std::to_string(v));
  }
  void Uint(std::string_view key, uint64_t v, bool omit_zero = false) {
    if (omit_zero && v == 0) return;
    Key(key);
    out_.append(std::to_string(v));
  }
  void Float(std::string_view key, double v) {  // always omitted when 0
    if (v == 0) return;
    Key(key);
    base::AppendJSONFloat(out_, v);
  }

 private:
  // Puts a comma before each key but the first. The omit checks return before calling this, so a
  // skipped field leaves no stray comma: a=1, b omitted, c=2 gives {"a":1,"c":2}.
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    base::AppendJSONString(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void AppendHostInfoJSON(std::string& out, const HostInfo& h) {
  // Closed when this function returns; nothing else may append to out before then.
  JSONObject o(out);
  o.Text("hostname", h.Hostname);
  o.Text("os", h.OS);
  o.Text("os_version", h.OSVersion);
  o.Text("kernel_name", h.KernelName);
  o.Text("kernel_release", h.KernelRel);
  o.Text("arch", h.Arch);
  o.Int("cpu_count", h.CPUCount);
  o.Text("cpu_model", h.CPUModel, true);
  o.Float("cpu_mhz", h.CPUMHz);
  // Written even when 0, unlike used and free below, so a reader of the JSON can count on the key.
  o.Uint("memory_total_bytes", h.MemoryTotal);
  o.Uint("memory_used_bytes", h.MemoryUsed, true);
  o.Uint("memory_free_bytes", h.MemoryFree, true);
  o.Float("load_avg_1", h.LoadAvg1);
  o.Float("load_avg_5", h.LoadAvg5);
  o.Float("load_avg_15", h.LoadAvg15);
  o.Int("uptime_seconds", h.UptimeSec);
  o.Int("boot_time", h.BootTime);
  o.Text("agent_version", h.AgentVersion);
  o.Text("agent_kind", h.AgentKind);
  o.Text("distro", h.Distro, true);
  o.Text("distro_like", h.DistroLike, true);
  o.Text("virt_type", h.VirtType, true);
  // public_ip is never written.
  o.Text("timezone", h.Timezone, true);
  o.Uint("disk_total_bytes", h.DiskTotalBytes, true);
  o.Uint("disk_free_bytes", h.DiskFreeBytes, true);
  o.Text("primary_ip", h.PrimaryIP, true);
  o.Text("primary_interface", h.PrimaryInterface, true);
  o.Text("selinux_mode", h.SELinuxMode, true);
  o.Text("apparmor", h.AppArmorEnabled, true);
  o.Text("bpf_lsm", h.BPFLSMEnabled, true);
  o.Text("container_runtime", h.ContainerRuntime, true);
}

std::string HostInfoJSON(const HostInfo& info) {
  std::string out;
  out.reserve(1024);
  AppendHostInfoJSON(out, info);
  return out;
}

std::vector<NetInterface> ListInterfaces() {
  std::vector<NetInterface> out;
  struct ifaddrs* list = nullptr;
  // On failure the list is empty, and the primary address then stays empty too.
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs gives one entry per address; the link entries come first, in
  // the system's interface order, so first appearance keeps that order.
  auto find = [&](const char* name) -> NetInterface& {
    // A linear search keeps the order of first appearance, which a map would lose. The returned
    // reference holds until the next emplace_back, so it must not be kept beyond one pass of the
    // loop.
    for (auto& i : out)
      if (i.name == name) return i;
    out.emplace_back();
    out.back().name = name;
    return out.back();
  };
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& ifc = find(a->ifa_name);
    ifc.up = (a->ifa_flags & IFF_UP) != 0;
    ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // The interface is already recorded here, so one without an address still appears in the
    // result.
    if (a->ifa_addr == nullptr) continue;
    NetInterface::Address addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      addr.family = AF_INET;
      // The network byte order is kept; for IPv4 the other 12 bytes stay zero.
      std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      addr.family = AF_INET6;
      std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    } else {
      // Link-level entries end here: they create the interface and set its flags, but add no
      // address.
      continue;
    }
    ifc.addresses.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

HostFacts::HostFacts(HostFactsSources sources) : sources_(std::move(sources)) {}

// Writes static_ without a lock, so it must run only through the call_once in Collect.
void HostFacts::GatherStatic() {
  const std::string& root = sources_.root;
  HostInfo& h = static_;
  h.Hostname = Hostname();
  h.CPUCount = readers::CPUCount();
  h.AgentVersion = std::string(base::BuildVersion());
  readers::Kernel k = readers::ReadKernel();
  h.KernelName = std::move(k.name);
  h.KernelRel = std::move(k.release);
  readers::OSRelease os = readers::ReadOSRelease(root);
  h.OSVersion = std::move(os.pretty_name);
  h.CPUModel = readers::ReadCPUModel(root);
  h.CPUMHz = readers::ReadCPUMHz(root);
  h.MemoryTotal = readers::ReadMemTotal(root);
  // The current time is the fallback, which makes the uptime start near 0 when no boot time can be
  // read.
  h.BootTime = readers::ReadBootTime(root, NowUnix());
  h.Distro = std::move(os.id);
  h.DistroLike = std::move(os.id_like);
  // May run a program for as long as detect_virt_limit, 5000 ms by default; concurrent first
  // callers wait that long too.
  h.VirtType = readers::DetectVirt(sources_);
  h.Timezone = readers::ReadTimezone(root);
  h.SELinuxMode = readers::ReadSELinux(root);
  h.AppArmorEnabled = readers::ReadAppArmor(root);
  h.BPFLSMEnabled = readers::ReadBPFLSM(root);
  h.ContainerRuntime = readers::DetectContainerRuntime(root);
  h.OS = "linux";
  h.Arch = std::string(kArch);
  ++gathered_;
}

HostInfo HostFacts::Collect(std::string_view kind) {
  // Besides running the gathering once, this makes its writes visible to each caller that passes,
  // so the copy below needs no mutex.
  std::call_once(once_, [this] { GatherStatic(); });
  HostInfo h = static_;
  h.AgentKind = std::string(kind);
  // Derived from the cached boot time: boot at 1000 and now at 1500 gives 500 seconds.
  h.UptimeSec = NowUnix() - h.BootTime;
  readers::DynamicStats d = readers::ReadDynamicStats(sources_.root);
  h.MemoryUsed = d.memory_used;
  h.LoadAvg1 = d.load1;
  h.LoadAvg5 = d.load5;
  h.LoadAvg15 = d.load15;
  h.MemoryFree = readers::ReadMemAvailable(sources_.root);
  readers::RootDisk disk = readers::ReadRootDisk();
  h.DiskTotalBytes = disk.total;
  h.DiskFreeBytes = disk.free;
  // Asked on every call, so a changed address shows up in the next record. An injected source
  // takes the place of the live list.
  readers::PrimaryIP ip = readers::ReadPrimaryIP(sources_.interfaces ? sources_.interfaces() : ListInterfaces());
  h.PrimaryIP = std::move(ip.address);
  h.PrimaryInterface = std::move(ip.interface);
  return h;
}

int HostFacts::static_collections() const {
  return gathered_.load();
}

HostInfo CollectHostInfo(std::string_view kind) {
  // Left undeleted on purpose of lifetime: no destructor runs at exit while another thread may
  // still be collecting. The initialisation of a local static is itself thread-safe.
  static HostFacts* facts = new HostFacts();  // lives for the process
  return facts->Collect(kind);
}

}  // namespace quarn::agent::control
