/*
 * Turns system text files and a few system calls into single host facts. File paths are built
 * below a given root by Under, read whole by ReadFile or line by line by ForEachLine, then cut up
 * by small parsers that saturate instead of overflowing. A source that is missing or cannot be
 * parsed yields a fallback value, not an error. The readers keep no state between calls, so they
 * can run in any order and from several threads. Kernel name, root disk and processor count come
 * from the live system whatever the root is.
 */
#include "internal/agent/control/hostinfo_readers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <limits>

#include "internal/base/text.h"

namespace quarn::agent::control::readers {
namespace {

// Trailing slashes are dropped and path must bring its own: "/" with "/proc/stat" gives
// "/proc/stat", and "/tmp/x/" gives "/tmp/x/proc/stat".
std::string Under(const std::string& root, std::string_view path) {
  std::string p = root;
  while (!p.empty() && p.back() == '/') p.pop_back();
  p.append(path);
  return p;
}

// Uses lstat, so sockets, and links whose target is gone, count as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared after the open, so out keeps its old content if the file cannot be opened. After a
  // failed read it may hold the part read so far.
  out.clear();
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Calls fn(line) for each line (without "\n" and a trailing "\r") until fn
// returns false. A line longer than kMaxLine ends the read there. False when
// the file cannot be opened.
template <class F>
bool ForEachLine(const std::string& path, F&& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Carries a line that is split between two reads of the buffer.
  std::string pending;
  char buf[8192];
  bool go = true;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return fn(line);
  };
  while (go) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      // The last line counts even without a newline at its end.
      if (!pending.empty() && pending.size() <= kMaxLine) emit(pending);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (go) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        // Checked while the line is still unfinished, so input without newlines cannot grow
        // pending beyond kMaxLine plus one buffer.
        if (pending.size() > kMaxLine) go = false;
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // The overlong line is not handed to fn, and neither is anything after it.
      if (pending.size() > kMaxLine) {
        go = false;
        break;
      }
      go = emit(pending);
      // The view given to fn points into pending and dies here, so a callback must copy what it
      // wants to keep.
      pending.clear();
    }
  }
  ::close(fd);
  return true;
}

bool IsSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at runs of whitespace and yields no empty fields. The views point into s, which must
// outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceASCII(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpaceASCII(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The decimal value of the digits at the start of s; saturates.
uint64_t LeadingDigits(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the overflow could not be seen afterwards. With v at
    // 1844674407370955161, a next digit 5 still fits exactly, while 6 saturates.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

// Saturates like LeadingDigits, so a maximal count stays maximal instead of wrapping to a small
// one.
uint64_t KiB(uint64_t v) {
  if (v > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
  return v * 1024;
}

// Strips every double quote at either end; single quotes and escapes inside are left alone.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The trimmed text after the first colon of the first line that begins
// with prefix; nullopt when no line does.
std::optional<std::string> ValueAfterColon(const std::string& path, std::string_view prefix) {
  std::optional<std::string> out;
  ForEachLine(path, [&](std::string_view line) {
    if (!base::HasPrefix(line, prefix)) return true;
    size_t colon = line.find(':');
    // A matching line without a colon gives an empty string, which differs from nullopt for no
    // matching line. Either way the search ends at this line.
    out = colon == std::string_view::npos ? std::string() : std::string(base::TrimSpace(line.substr(colon + 1)));
    return false;
  });
  return out;
}

// Leading digits of the second field of the first line beginning with
// prefix, in bytes (the value is in KiB).
uint64_t MeminfoValue(const std::string& root, std::string_view prefix) {
  uint64_t v = 0;
  ForEachLine(Under(root, "/proc/meminfo"), [&](std::string_view line) {
    if (!base::HasPrefix(line, prefix)) return true;
    auto f = Fields(line);
    // "MemTotal: 2048 kB" has 2048 as its second field and gives 2097152 bytes. A line with no
    // second field leaves 0.
    if (f.size() >= 2) v = KiB(LeadingDigits(f[1]));
    return false;
  });
  return v;
}

// ok separates an unreadable file from an empty one, which the returned text alone may not show.
std::string ReadTrimmed(const std::string& path, bool& ok) {
  std::string s;
  ok = ReadFile(path, s);
  return std::string(base::TrimSpace(s));
}

}  // namespace

// Reads a plain decimal and stops at the first character that does not fit; no digits give 0.
// Independent of the locale, and exponents are not understood. For "-1.25" the result goes 1, then
// 1 + 2/10, then 1.2 + 5/100, and the sign is applied last.
double ParseFloat(std::string_view s) {
  double result = 0;
  double divisor = 1;
  bool negative = false;
  bool fraction = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '-' && i == 0) {
      negative = true;
    } else if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      double d = c - '0';
      if (fraction) {
        divisor *= 10;
        result += d / divisor;
      } else {
        result = result * 10 + d;
      }
    } else {
      break;
    }
  }
  return negative ? -result : result;
}

OSRelease ReadOSRelease(const std::string& root) {
  OSRelease r;
  bool have_pretty = false;
  ForEachLine(Under(root, "/etc/os-release"), [&](std::string_view line) {
    // The first PRETTY_NAME wins, whereas a later ID or ID_LIKE replaces an earlier one.
    if (!have_pretty && base::HasPrefix(line, "PRETTY_NAME=")) {
      r.pretty_name = std::string(TrimQuotes(line.substr(12)));
      // Kept as a flag, since an empty first PRETTY_NAME must also block later ones.
      have_pretty = true;
    } else if (base::HasPrefix(line, "ID=")) {
      r.id = std::string(TrimQuotes(line.substr(3)));
    } else if (base::HasPrefix(line, "ID_LIKE=")) {
      r.id_like = std::string(TrimQuotes(line.substr(8)));
    }
    // Reads on to the end, as the keys may come in any order.
    return true;
  });
  return r;
}

// Takes the first processor's entry, which stands for all of them.
std::string ReadCPUModel(const std::string& root) {
  return ValueAfterColon(Under(root, "/proc/cpuinfo"), "model name").value_or("");
}

// The clock of the first processor listed, at the time of reading.
double ReadCPUMHz(const std::string& root) {
  auto v = ValueAfterColon(Under(root, "/proc/cpuinfo"), "cpu MHz");
  return v ? ParseFloat(*v) : 0;
}

uint64_t ReadMemTotal(const std::string& root) { return MeminfoValue(root, "MemTotal:"); }
uint64_t ReadMemAvailable(const std::string& root) { return MeminfoValue(root, "MemAvailable:"); }

int64_t ReadBootTime(const std::string& root, int64_t now) {
  std::optional<int64_t> boot;
  ForEachLine(Under(root, "/proc/stat"), [&](std::string_view line) {
    if (!base::HasPrefix(line, "btime")) return true;
    auto f = Fields(line);
    // A btime line without a value is passed over and the search goes on.
    if (f.size() < 2) return true;
    uint64_t v = LeadingDigits(f[1]);
    // Clamped before the cast, so a huge number cannot turn into a negative time.
    boot = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
    return false;
  });
  return boot.value_or(now);
}

DynamicStats ReadDynamicStats(const std::string& root) {
  DynamicStats s;
  uint64_t total = 0, available = 0;
  ForEachLine(Under(root, "/proc/meminfo"), [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return true;
    uint64_t v = KiB(LeadingDigits(f[1]));
    if (base::HasPrefix(line, "MemTotal:")) total = v;
    if (base::HasPrefix(line, "MemAvailable:")) available = v;
    // Stops once both values are known, which spares the rest of the file. A value of 0 counts as
    // not yet found.
    return !(total != 0 && available != 0);
  });
  // The comparison keeps the unsigned subtraction from wrapping. 8000 KiB total with 3000 KiB
  // available gives 5120000 bytes used; available at or above total gives 0.
  s.memory_used = available < total ? total - available : 0;
  std::string load;
  if (ReadFile(Under(root, "/proc/loadavg"), load)) {
    auto f = Fields(load);
    // All three averages are set or none, so a cut-off file leaves no mixed record.
    if (f.size() >= 3) {
      s.load1 = ParseFloat(f[0]);
      s.load5 = ParseFloat(f[1]);
      s.load15 = ParseFloat(f[2]);
    }
  }
  return s;
}

Kernel ReadKernel() {
  struct utsname u;
  if (::uname(&u) != 0) return {"Linux", ""};
  // strnlen bounds the copy to the field's size instead of relying on a terminator.
  return {std::string(u.sysname, strnlen(u.sysname, sizeof u.sysname)),
          std::string(u.release, strnlen(u.release, sizeof u.release))};
}

RootDisk ReadRootDisk() {
  struct statfs st;
  if (::statfs("/", &st) != 0) return {};
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  // f_bavail leaves out the blocks reserved for the superuser, so free space can be less than
  // total minus used.
  return {static_cast<uint64_t>(st.f_blocks) * bsize, static_cast<uint64_t>(st.f_bavail) * bsize};
}

int64_t CPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, so a restricted affinity gives fewer than the
  // machine has. The call can fail when the kernel's mask is larger than cpu_set_t; the online
  // count is then used, and 1 as a last resort.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

std::string DetectVirt(const HostFactsSources& sources) {
  const std::string& root = sources.root;
  // Container signs are tested before the hardware vendor: a container on a virtual machine can
  // see the vendor of that machine and would be reported as the hypervisor.
  if (Exists(Under(root, "/.dockerenv"))) return "docker";
  std::string cgroup;
  if (ReadFile(Under(root, "/proc/1/cgroup"), cgroup)) {
    // The first match decides, so a cgroup path naming both docker and kubepods gives "docker".
    if (base::Contains(cgroup, "docker")) return "docker";
    if (base::Contains(cgroup, "kubepods")) return "kubernetes";
    if (base::Contains(cgroup, "lxc")) return "lxc";
  }
  std::string vendor_path = Under(root, "/sys/class/dmi/id/sys_vendor");
  std::string vendor;
  if (ReadFile(vendor_path, vendor)) {
    // Lower-cased once, so the names below must be written in lower case to match.
    std::string v(base::TrimSpace(base::ToLower(vendor)));
    if (base::Contains(v, "qemu") || base::Contains(v, "kvm")) return "kvm";
    if (base::Contains(v, "vmware")) return "vmware";
    if (base::Contains(v, "xen")) return "xen";
    if (base::Contains(v, "microsoft")) return "hyperv";
    if (base::Contains(v, "amazon ec2")) return "ec2";
    if (base::Contains(v, "google")) return "gcp";
  }
  std::string path;
  // A search path that is set, even to an empty string, replaces PATH altogether.
  if (sources.search_path) {
    path = *sources.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  // Starting a program is the costly step, so it is reached only when the files have settled
  // nothing.
  DetectRun run = RunDetectProgram("systemd-detect-virt", path, sources.detect_virt_limit);
  // Output from a run that was killed or exited with a failure is ignored, and the vendor file
  // decides below.
  if (run.ran && !run.killed && run.exit_status == 0) {
    std::string out(base::TrimSpace(run.output));
    if (!out.empty()) return out == "none" ? "bare-metal" : out;
  }
  // A vendor file with no known hypervisor in it is taken for real hardware. Without the file
  // nothing is known, and the empty result is left out of the JSON.
  if (Exists(vendor_path)) return "bare-metal";
  return "";
}

std::string ReadTimezone(const std::string& root) {
  bool ok = false;
  std::string tz = ReadTrimmed(Under(root, "/etc/timezone"), ok);
  // Tests the text and not ok, since an empty file should fall through just as a missing one does.
  if (!tz.empty()) return tz;
  char target[4096];
  std::string link = Under(root, "/etc/localtime");
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n > 0) {
    // readlink adds no terminator, so the length it returned bounds the view.
    std::string_view t(target, static_cast<size_t>(n));
    size_t at = t.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": a target ending in "zoneinfo/Europe/Paris" gives
    // "Europe/Paris". A target with nothing after the marker is refused.
    if (at != std::string_view::npos && at + 9 < t.size()) return std::string(t.substr(at + 9));
  }
  // The last resort is the abbreviation of the process's own zone, such as "UTC", which does not
  // depend on root.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr && tm.tm_zone != nullptr) return tm.tm_zone;
  return "";
}

std::string ReadSELinux(const std::string& root) {
  bool ok = false;
  std::string enforce = ReadTrimmed(Under(root, "/sys/fs/selinux/enforce"), ok);
  if (ok && enforce == "1") return "enforcing";
  if (ok && enforce == "0") return "permissive";
  // Reached when enforce gave neither 0 nor 1; the directory alone then separates "disabled" from
  // "not-installed".
  if (!IsDir(Under(root, "/sys/fs/selinux"))) return "not-installed";
  return "disabled";
}

std::string ReadAppArmor(const std::string& root) {
  if (!Exists(Under(root, "/sys/kernel/security/apparmor"))) return "not-installed";
  bool ok = false;
  std::string enabled = ReadTrimmed(Under(root, "/sys/module/apparmor/parameters/enabled"), ok);
  // An unreadable parameter counts as enabled, because the directory checked above already shows
  // the module's presence.
  if (ok && (enabled == "N" || enabled == "n")) return "disabled";
  return "enabled";
}

std::string ReadBPFLSM(const std::string& root) {
  std::string lsm;
  // Without the list there is no telling, so this is kept apart from "disabled".
  if (!ReadFile(Under(root, "/sys/kernel/security/lsm"), lsm)) return "unknown";
  return base::Contains(lsm, "bpf") ? "enabled" : "disabled";
}

std::string DetectContainerRuntime(const std::string& root) {
  // The order is the priority: with both docker and containerd sockets present, the answer is
  // "docker". Only the path's existence is tested; nothing connects to it.
  static constexpr std::pair<std::string_view, std::string_view> kSockets[] = {
      {"/var/run/docker.sock", "docker"},
      {"/run/containerd/containerd.sock", "containerd"},
      {"/run/crio/crio.sock", "cri-o"},
      {"/run/podman/podman.sock", "podman"},
  };
  for (const auto& [path, name] : kSockets)
    if (Exists(Under(root, path))) return std::string(name);
  return "none";
}

// Returns the first usable IPv4 address in the order given, so the caller's interface order
// decides. Interfaces that are down or loopback are passed over, and with no match both fields
// stay empty.
PrimaryIP ReadPrimaryIP(const std::vector<NetInterface>& interfaces) {
  // The leading 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address is in the last 4.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const auto& ifc : interfaces) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& a : ifc.addresses) {
      const uint8_t* v4 = nullptr;
      if (a.family == AF_INET) {
        v4 = a.bytes.data();
      } else if (a.family == AF_INET6 && std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0) {
        v4 = a.bytes.data() + 12;
      }
      // Null here means a genuine IPv6 address, which is skipped; so is the 127 loopback block,
      // even on an interface not flagged as loopback.
      if (v4 == nullptr || v4[0] == 127) continue;
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, v4, text, sizeof text) == nullptr) continue;
      return {text, ifc.name};
    }
  }
  return {};
}

}  // namespace quarn::agent::control::readers
