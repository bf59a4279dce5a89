// The single readers behind HostFacts, internal to this package (and its
// tests). Each takes the root directory its files are read under and never
// fails: a missing, unreadable or garbled source gives the fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/control/hostinfo.h"

namespace quarn::agent::control::readers {

// Longest line the line-oriented readers take; a longer one ends the read.
inline constexpr size_t kMaxLine = 64 * 1024;

// Decimal reader that never fails: "-" only first, a further point is
// skipped and the fraction goes on ("1.2.3" -> 1.23), stops at any other
// character ("2.5kB" -> 2.5, "" -> 0).
double ParseFloat(std::string_view s);

struct OSRelease {
  std::string pretty_name;  // readOSVersion
  std::string id;           // readDistro
  std::string id_like;
};
OSRelease ReadOSRelease(const std::string& root);

std::string ReadCPUModel(const std::string& root);
double ReadCPUMHz(const std::string& root);
uint64_t ReadMemTotal(const std::string& root);
uint64_t ReadMemAvailable(const std::string& root);
// Unix seconds; now when /proc/stat has no btime.
int64_t ReadBootTime(const std::string& root, int64_t now);

struct DynamicStats {
  uint64_t memory_used = 0;
  double load1 = 0, load5 = 0, load15 = 0;
};
DynamicStats ReadDynamicStats(const std::string& root);

struct Kernel {
  std::string name, release;
};
Kernel ReadKernel();  // uname; "Linux" and "" when it fails

struct RootDisk {
  uint64_t total = 0, free = 0;
};
RootDisk ReadRootDisk();  // statfs of "/"

int64_t CPUCount();  // processors in the affinity mask

// The detection program's outcome: its trimmed output when it exited 0.
struct DetectRun {
  bool ran = false;     // found and started
  bool killed = false;  // ran past the limit
  int exit_status = -1;
  std::string output;  // at most kMaxDetectOutput bytes
};
inline constexpr size_t kMaxDetectOutput = 4096;
// Finds `program` on the search path (absolute entries only) and runs it
// without a shell, without arguments, with an empty environment, stdin and
// stderr on /dev/null, in its own process group; killed after `limit`.
DetectRun RunDetectProgram(std::string_view program, const std::string& search_path,
                           std::chrono::milliseconds limit);

std::string DetectVirt(const HostFactsSources& sources);
std::string ReadTimezone(const std::string& root);
std::string ReadSELinux(const std::string& root);
std::string ReadAppArmor(const std::string& root);
std::string ReadBPFLSM(const std::string& root);
std::string DetectContainerRuntime(const std::string& root);

struct PrimaryIP {
  std::string address, interface;
};
PrimaryIP ReadPrimaryIP(const std::vector<NetInterface>& interfaces);

}  // namespace quarn::agent::control::readers
