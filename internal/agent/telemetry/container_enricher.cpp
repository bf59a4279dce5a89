/*
 * Maps cgroup ids to running containers by joining the container engine's answers with inode
 * numbers from the cgroup filesystem. Start runs one refresh on the caller's thread and then
 * repeats it on a task. Each refresh lists the containers, inspects them for a pid and the
 * privileged flag, turns the pid's cgroup file into directories and those into ids, and publishes
 * a new table. Enrich reads whichever table is current under a shared lock, so slow requests never
 * block lookups.
 */
#include "internal/agent/telemetry/container_enricher.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "internal/agent/telemetry/docker_client.h"
#include "internal/base/json.h"

namespace quarn::agent::telemetry {

namespace {

// All four fields are read before the loop looks at any result, so out may be partly filled when
// an error returns; the first error in list order is the one reported.
base::Error DecodeRow(const base::Json& v, DockerContainer& out) {
  if (!v.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into object");
  for (base::Error e : {base::ReadField(v, "Id", out.Id), base::ReadField(v, "Names", out.Names),
                        base::ReadField(v, "Image", out.Image), base::ReadField(v, "Labels", out.Labels)}) {
    if (!e.ok()) return e;
  }
  return {};
}

std::string LabelOr(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace

base::Result<std::vector<DockerContainer>> DecodeContainerList(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok()) return doc.error();
  const base::Json& arr = doc.value();
  if (!arr.is_array()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(arr)) + " into array");
  std::vector<DockerContainer> rows;
  rows.reserve(arr.size());
  for (const auto& item : arr) {
    DockerContainer row;
    // A null element is not an error: it stays as a default row, so the result has one row per
    // array element.
    if (!item.is_null()) {
      if (base::Error e = DecodeRow(item, row); !e.ok()) return e;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<DockerInspect> DecodeInspect(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok()) return doc.error();
  const base::Json& v = doc.value();
  if (!v.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into object");
  DockerInspect out;
  base::Error first;
  // The field callbacks cannot stop the decoding themselves, so note keeps the first failure for
  // the check after both sections, and a later one does not replace it.
  auto note = [&](base::Error e) {
    if (!e.ok() && first.ok()) first = std::move(e);
  };
  base::ForEachField(v, "HostConfig", [&](const base::Json& hc) {
    if (!hc.is_object()) return note(base::Error("HostConfig: cannot unmarshal into object"));
    note(base::ReadField(hc, "Privileged", out.Privileged).wrap("HostConfig"));
  });
  base::ForEachField(v, "State", [&](const base::Json& st) {
    if (!st.is_object()) return note(base::Error("State: cannot unmarshal into object"));
    note(base::ReadField(st, "Pid", out.Pid).wrap("State"));
  });
  if (!first.ok()) return first;
  return out;
}

// For "5:cpu,cpuacct:/docker/ab", a is 1 and b is 13, giving "5", the 11 characters "cpu,cpuacct",
// and "/docker/ab". Further colons stay in the path. The views point into the caller's buffer and
// must not outlive it.
std::optional<CgroupLine> ParseCgroupLine(std::string_view line) {
  size_t a = line.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return CgroupLine{line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
}

std::vector<std::string> CgroupCandidates(const CgroupLine& line, std::string_view cgroupRoot) {
  std::vector<std::string> out;
  if (line.path.empty() || line.path == "/") return out;
  const std::string root(cgroupRoot);
  if (line.controllers.empty()) {
    out.push_back(root + std::string(line.path));
    // A hybrid host mounts cgroup2 below "unified"; the kernel still reports
    // cgroup2 inode numbers as ids.
    out.push_back(root + "/unified" + std::string(line.path));
    return out;
  }
  std::string_view rest = line.controllers;
  // With controllers "cpu,cpuacct" and path "/x" this adds root/cpu/x, then root/cpuacct/x. The
  // push comes before the break because the last name has no comma after it.
  while (true) {
    size_t comma = rest.find(',');
    out.push_back(root + "/" + std::string(rest.substr(0, comma)) + std::string(line.path));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

uint64_t cgroupIDFromPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

std::vector<uint64_t> readCgroupIDsForPID(int64_t pid, const ContainerSources& src) {
  std::vector<uint64_t> ids;
  const std::string file = src.procRoot + "/" + std::to_string(pid) + "/cgroup";
  // The process may have exited since it was inspected; the missing file then simply means no ids.
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return ids;
  std::set<std::string> considered;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline reuses and may move buf, so line and parsed hold only until the next call; the
  // candidate paths are copies.
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kCgroupLineLimit) break;
    auto parsed = ParseCgroupLine(line);
    if (!parsed) continue;
    for (std::string& dir : CgroupCandidates(*parsed, src.cgroupRoot)) {
      // Recorded before the stat, so a missing directory is not tried again. The check compares
      // path strings, so two spellings of one directory can both add its id, which refresh merely
      // stores twice under one key.
      if (!considered.insert(dir).second) continue;
      if (uint64_t id = cgroupIDFromPath(dir); id != 0) ids.push_back(id);
    }
  }
  std::free(buf);
  std::fclose(f);
  return ids;
}

ContainerEnricher::ContainerEnricher(ContainerSources src)
    : src_(std::move(src)), byCgroupID_(std::make_shared<const Table>()) {}

// Cancel must precede join, or join would wait on a loop that nothing has told to end. A rebuild
// already under way is finished first.
ContainerEnricher::~ContainerEnricher() {
  taskCtx_.Cancel();
  if (task_.joinable()) task_.join();
}

// Only a failed list request or decode fails the whole call; a failed inspection leaves that
// container without cgroup ids or with the privileged flag false.
base::Result<std::vector<ContainerInfo>> ContainerEnricher::listContainers() const {
  auto answer = DockerGet(src_.socketPath, "/containers/json?all=false", kListBodyLimit, src_.requestTimeout);
  if (!answer.ok()) return answer.error();
  if (answer.value().status != 200) {
    return base::Error("docker API " + std::to_string(answer.value().status) + ": " + answer.value().body);
  }
  auto rows = DecodeContainerList(answer.value().body);
  if (!rows.ok()) return base::Wrap("decode containers", rows.error());
  std::vector<ContainerInfo> out;
  out.reserve(rows.value().size());
  for (DockerContainer& row : rows.value()) {
    ContainerInfo c;
    if (!row.Names.empty()) {
      std::string_view name = row.Names.front();
      if (!name.empty() && name.front() == '/') name.remove_prefix(1);
      c.ContainerName = std::string(name);
    }
    // Labels must be read before row.Labels is moved away below; likewise the inspections use
    // c.ContainerID because row.Id is already empty-handed by then.
    c.K8sPod = LabelOr(row.Labels, "io.kubernetes.pod.name");
    c.K8sNamespace = LabelOr(row.Labels, "io.kubernetes.pod.namespace");
    c.ContainerID = std::move(row.Id);
    c.ContainerImage = std::move(row.Image);
    c.Labels = std::move(row.Labels);
    c.CgroupIDs = inspectCgroupIDs(c.ContainerID);
    c.IsPrivileged = inspectIsPrivileged(c.ContainerID);
    out.push_back(std::move(c));
  }
  return out;
}

// False also covers a failed request or an unreadable answer, so it does not prove that the
// container is unprivileged.
bool ContainerEnricher::inspectIsPrivileged(const std::string& id) const {
  auto answer = DockerGet(src_.socketPath, "/containers/" + id + "/json", kInspectBodyLimit, src_.requestTimeout);
  if (!answer.ok()) return false;
  auto doc = DecodeInspect(answer.value().body);
  return doc.ok() && doc.value().Privileged;
}

std::vector<uint64_t> ContainerEnricher::inspectCgroupIDs(const std::string& id) const {
  auto answer = DockerGet(src_.socketPath, "/containers/" + id + "/json", kInspectBodyLimit, src_.requestTimeout);
  if (!answer.ok()) return {};
  auto doc = DecodeInspect(answer.value().body);
  // A pid of 0 means there is no running process whose cgroup file could be read.
  if (!doc.ok() || doc.value().Pid <= 0) return {};
  return readCgroupIDsForPID(doc.value().Pid, src_);
}

base::Error ContainerEnricher::refresh() {
  auto list = listContainers();
  if (!list.ok()) return list.error();
  auto table = std::make_shared<Table>();
  for (ContainerInfo& c : list.value()) {
    auto shared = std::make_shared<const ContainerInfo>(std::move(c));
    for (uint64_t id : shared->CgroupIDs) {
      if (id != 0) (*table)[id] = shared;  // a later container wins
    }
  }
  // Everything slow is done by now, so readers wait only for the pointer swap. Entries that
  // callers still hold outlive the old table through their own shared pointers.
  std::unique_lock lock(mu_);
  byCgroupID_ = std::move(table);
  available_ = true;
  return {};
}

void ContainerEnricher::Start(const base::Context& ctx) {
  if (!refresh().ok()) return;
  taskCtx_ = ctx.WithCancelChild();
  // The task uses this, which stays valid because the destructor joins it before any member is
  // destroyed. A failed refresh is ignored and the next interval tries again.
  task_ = std::thread([this, c = taskCtx_] {
    while (c.WaitFor(src_.refreshInterval)) (void)refresh();
  });
}

std::shared_ptr<const ContainerInfo> ContainerEnricher::Enrich(uint64_t cgroupID) const {
  if (cgroupID == 0) return nullptr;
  std::shared_lock lock(mu_);
  if (!available_) return nullptr;
  auto it = byCgroupID_->find(cgroupID);
  // The shared pointer is copied while the lock is held, so the caller's entry survives a later
  // swap.
  return it == byCgroupID_->end() ? nullptr : it->second;
}

// Turns true with the first successful refresh and is never reset, so it does not tell whether the
// latest rebuild worked.
bool ContainerEnricher::Available() const {
  std::shared_lock lock(mu_);
  return available_;
}

}  // namespace quarn::agent::telemetry
