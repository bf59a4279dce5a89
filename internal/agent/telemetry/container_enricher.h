// Which container a traced process belongs to.
//
// The enricher keeps a table from cgroup id (the inode number of a cgroup
// directory, which is what the tracer reports) to the running container
// that owns it. The table is built from the container engine's API (one
// list, then two inspections per container) and the cgroup filesystem, and
// is rebuilt every 10 s by a refresh task. Each rebuild is swapped in whole;
// a failed rebuild keeps the previous table.
//
// A failed first refresh leaves the enricher unavailable for good: Enrich
// then answers none for every id and no refresh task runs.
//
// Threads: Enrich may be called from any thread (shared lock, one map
// lookup); the refresh task is the only writer and does all engine requests
// and file reads without the lock. A ContainerInfo is never changed after it
// is built and is shared by the table and every caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::telemetry {

struct ContainerInfo {
  std::string ContainerID;
  std::string ContainerImage;
  std::string ContainerName;
  bool IsPrivileged = false;
  std::string K8sPod;
  std::string K8sNamespace;
  std::map<std::string, std::string> Labels;
  std::vector<uint64_t> CgroupIDs;
};

// Where the enricher looks. The defaults are the live machine.
struct ContainerSources {
  std::string socketPath = "/var/run/docker.sock";
  std::string procRoot = "/proc";
  std::string cgroupRoot = "/sys/fs/cgroup";
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds refreshInterval{10000};
};

inline constexpr size_t kListBodyLimit = 2'097'152;
inline constexpr size_t kInspectBodyLimit = 262'144;
inline constexpr size_t kCgroupLineLimit = 65'536;

// One row of the engine's container list, as read.
struct DockerContainer {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::map<std::string, std::string> Labels;
};
// What an inspection tells.
struct DockerInspect {
  bool Privileged = false;  // HostConfig.Privileged
  int64_t Pid = 0;          // State.Pid
};

// The list answer: a JSON array of rows; any other shape or a wrong type is
// an error.
base::Result<std::vector<DockerContainer>> DecodeContainerList(std::string_view body);
base::Result<DockerInspect> DecodeInspect(std::string_view body);

// One line of /proc/<pid>/cgroup split at its first two colons.
struct CgroupLine {
  std::string_view hierarchy, controllers, path;
};
// None for a line without two colons.
std::optional<CgroupLine> ParseCgroupLine(std::string_view line);
// The directories a line names below cgroupRoot: none for an empty path or
// "/"; for the unified hierarchy (no controllers) the path under cgroupRoot
// and under cgroupRoot/unified (where a hybrid host mounts cgroup2); else one
// per controller.
std::vector<std::string> CgroupCandidates(const CgroupLine& line, std::string_view cgroupRoot);

// The ids of every cgroup directory the process belongs to, each directory
// once, zero ids dropped, in the order found. No file: none. A line longer
// than kCgroupLineLimit ends the reading with what was found.
std::vector<uint64_t> readCgroupIDsForPID(int64_t pid, const ContainerSources& src = {});
// The inode number of the file path names, links followed; 0 on failure.
uint64_t cgroupIDFromPath(const std::string& path);

class ContainerEnricher {
 public:
  explicit ContainerEnricher(ContainerSources src = {});
  ~ContainerEnricher();  // ends the refresh task
  ContainerEnricher(const ContainerEnricher&) = delete;
  ContainerEnricher& operator=(const ContainerEnricher&) = delete;

  // The first refresh; when it works, the refresh task, which ends with ctx
  // (or the enricher). Call once.
  void Start(const base::Context& ctx);

  // None for 0, before the first successful refresh, or for an unknown id.
  std::shared_ptr<const ContainerInfo> Enrich(uint64_t cgroupID) const;
  bool Available() const;

  // One rebuild of the table; on error the table stays.
  base::Error refresh();
  base::Result<std::vector<ContainerInfo>> listContainers() const;
  bool inspectIsPrivileged(const std::string& id) const;
  std::vector<uint64_t> inspectCgroupIDs(const std::string& id) const;

 private:
  using Table = std::unordered_map<uint64_t, std::shared_ptr<const ContainerInfo>>;

  ContainerSources src_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Table> byCgroupID_;
  bool available_ = false;

  base::Context taskCtx_;
  std::thread task_;
};

}  // namespace quarn::agent::telemetry
