/*
 * Start loads the tracer object, resolves its maps, writes a default configuration, attaches the
 * tracepoints and then spawns one reader thread. That thread takes each ring-buffer sample through
 * parse, convert, enforce and store, and the query methods copy out of the resulting buffers or
 * read the kernel maps. Stop undoes this in reverse: it ends the thread before freeing the reader,
 * links and maps that the thread or kernel still use. Buffers, counters and policies outlive a
 * Stop, so the same manager can be started again.
 */
#include "internal/ebpf/trace/trace_manager.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace quarn::ebpf::trace {

namespace {

// Each row holds the program name in the object, then the tracepoint group and event. Start skips
// a row whose program or event is absent. The size 27 is repeated in the type returned by
// traceTracepoints, so a new row means changing both.
constexpr std::array<TraceTracepoint, 27> kTracepoints = {{
    {"trace_sys_enter_execve", "syscalls", "sys_enter_execve"},
    {"trace_sys_enter_execveat", "syscalls", "sys_enter_execveat"},
    {"trace_sched_process_fork", "sched", "sched_process_fork"},
    {"trace_sched_process_exit", "sched", "sched_process_exit"},
    {"trace_sys_enter_kill", "syscalls", "sys_enter_kill"},
    {"trace_sys_enter_prctl", "syscalls", "sys_enter_prctl"},
    {"trace_sys_enter_openat", "syscalls", "sys_enter_openat"},
    {"trace_sys_enter_unlinkat", "syscalls", "sys_enter_unlinkat"},
    {"trace_sys_enter_renameat2", "syscalls", "sys_enter_renameat2"},
    {"trace_sys_enter_fchmodat", "syscalls", "sys_enter_fchmodat"},
    {"trace_sys_enter_fchownat", "syscalls", "sys_enter_fchownat"},
    {"trace_sys_enter_connect", "syscalls", "sys_enter_connect"},
    {"trace_sys_enter_accept4", "syscalls", "sys_enter_accept4"},
    {"trace_sys_enter_bind", "syscalls", "sys_enter_bind"},
    {"trace_sys_enter_socket", "syscalls", "sys_enter_socket"},
    {"trace_sys_enter_listen", "syscalls", "sys_enter_listen"},
    {"trace_sys_enter_setuid", "syscalls", "sys_enter_setuid"},
    {"trace_sys_enter_setgid", "syscalls", "sys_enter_setgid"},
    {"trace_sys_enter_ptrace", "syscalls", "sys_enter_ptrace"},
    {"trace_sys_enter_finit_module", "syscalls", "sys_enter_finit_module"},
    {"trace_sys_enter_init_module", "syscalls", "sys_enter_init_module"},
    {"trace_sys_enter_mount", "syscalls", "sys_enter_mount"},
    {"trace_sys_enter_umount", "syscalls", "sys_enter_umount"},
    {"trace_sys_enter_mprotect", "syscalls", "sys_enter_mprotect"},
    {"trace_sys_enter_memfd_create", "syscalls", "sys_enter_memfd_create"},
    {"trace_sys_enter_dup3", "syscalls", "sys_enter_dup3"},
    {"trace_sys_enter_pipe2", "syscalls", "sys_enter_pipe2"},
}};

constexpr const char* kCategories[] = {"process", "file", "network", "security"};

// Folds seconds and nanoseconds into one count: 1 s and 500,000,000 ns give 1,500,000,000.
int64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Reads until end of file instead of asking for the size first, because /proc files report a size
// of 0. An empty file gives an empty string, not an error.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(std::string("open ") + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// The start time of a process in CLOCK_BOOTTIME nanoseconds, from field 22
// of /proc/<pid>/stat (clock ticks since boot).
base::Result<int64_t> processStartBoottimeNs(int pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return text.error();
  // The command name (field 2) is in parentheses and may hold blanks.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return base::Error("malformed /proc stat");
  // Text after the last ')' starts at field 3, so the loop counts from 3 and leaves field 22 in
  // `field` after 20 reads.
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(rest >> field)) return base::Error("malformed /proc stat");
  }
  long long ticks = std::strtoll(field.c_str(), nullptr, 10);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // At 100 ticks a second one tick is 10,000,000 ns, so 12,345 ticks give 123.45 s. Ticks are
  // whole, so the result may lie slightly before the real start, which keeps rounding from making
  // a process look younger than its own event.
  return static_cast<int64_t>(ticks) * (1000000000LL / hz);
}

}  // namespace

const std::array<TraceTracepoint, 27>& traceTracepoints() { return kTracepoints; }

TraceManager::TraceManager(TraceManagerConfig cfg, Logger log) : cfg_(std::move(cfg)) {
  // logf calls log_ without a check, so an empty logger must be replaced here.
  log_ = log ? std::move(log) : Logger([](std::string_view m) { base::Log("[trace] " + std::string(m)); });
  // Creates the empty lists up front. FilterRecentEvents falls back to all events for a category
  // it can't find, so without this a query for "network" before any network event would return
  // everything.
  for (const char* c : kCategories) catEvents_[c];
}

// Destroying a joinable std::thread terminates the process, so the reader must be joined first.
TraceManager::~TraceManager() { Stop(); }

// The map's single entry sits under key 0. The caller holds mu_ for writing and has checked that
// config_ is not null.
base::Error TraceManager::writeConfig(const TraceConfigBPF& c) const {
  uint32_t zero = 0;
  return config_->Put(zero, c);
}

// Needs mu_ held for writing and no reader thread running. The map pointers come from coll_, so
// they are cleared before it is released. enforce_ has its own lock because the kernel-rule
// callbacks read it without mu_.
void TraceManager::closeObjectLocked() {
  {
    std::lock_guard lk(enforceMu_);
    enforce_ = nullptr;
  }
  events_ = config_ = pidFilter_ = stats_ = nullptr;
  coll_.reset();
}

base::Error TraceManager::Start(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (running_) return base::Error("trace manager already running");

  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
    return base::Error(std::string("clock_gettime: ") + std::strerror(errno));
  int64_t mono = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  // Wall clock minus monotonic clock, used to date events. With the wall clock at 1,700,000,000 s
  // and monotonic at 5,000 s the offset is 1,699,995,000 s, so a stamp of 5,001 s falls at
  // 1,700,000,001 s. It is measured once for each Start.
  bootTimeOffset_ = clockNs(CLOCK_REALTIME) - mono;

  auto elf = readFile(cfg_.ObjectPath);
  if (!elf.ok()) return elf.error().wrap("load trace BPF object " + cfg_.ObjectPath);
  auto coll = loader::Collection::Open(*elf, "quarn_tracer");
  if (!coll.ok()) return coll.error().wrap("load trace BPF object " + cfg_.ObjectPath);
  // Our own object keeps kill rules away from the agent; another object may
  // lack the variable.
  (void)(*coll)->SetReadOnlyU32("agent_tgid", static_cast<uint32_t>(getpid()));
  // GetStats relies on the 4-byte key and 8-byte per-CPU values. A ring buffer has neither keys
  // nor values, hence its zeros.
  const loader::MapLayout layouts[] = {
      {"trace_events", BPF_MAP_TYPE_RINGBUF, 0, 0},
      {"trace_stats", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8},
  };
  if (auto e = (*coll)->CheckLayout(layouts); !e.ok()) return e.wrap("create trace BPF collection");
  if (auto e = (*coll)->Load(); !e.ok()) return e.wrap("create trace BPF collection");
  // Up to here the object is held by a local, so an early return frees it. From here on each
  // failure path has to call closeObjectLocked itself.
  coll_ = std::move(*coll);

  events_ = coll_->FindMap("trace_events");
  if (!events_) {
    closeObjectLocked();
    return base::Error("map " + base::Quote("trace_events") + " not found in BPF object");
  }
  // For maps the tracer can run without: a wrong layout is logged and treated like a missing map,
  // since reading or writing a struct of another size through it would move the wrong number of
  // bytes.
  auto sized = [&](const char* name, uint32_t value_size) -> const loader::Map* {
    const loader::Map* m = coll_->FindMap(name);
    if (m && (m->key_size() != 4 || m->value_size() != value_size)) {
      logf(std::string("warning: map ") + name + " has key " + std::to_string(m->key_size()) + " value " +
           std::to_string(m->value_size()) + " bytes, want 4 and " + std::to_string(value_size) + "; not used");
      return nullptr;
    }
    return m;
  };
  config_ = sized("trace_config_map", sizeof(TraceConfigBPF));
  pidFilter_ = coll_->FindMap("trace_pid_filter");
  stats_ = coll_->FindMap("trace_stats");
  const loader::Map* enforce = sized("trace_enforce_map", sizeof(TraceEnforceRuleBPF));
  {
    std::lock_guard lk(enforceMu_);
    enforce_ = enforce;
  }
  hasEnforce_ = enforce != nullptr;
  if (hasEnforce_) {
    // The callbacks capture this, which is sound because engine_ is a member and the manager can't
    // be copied. They stay set after Stop; with enforce_ null, a push then returns an error and a
    // removal succeeds.
    engine_.SetKernelCallbacks([this](uint32_t t, const TraceEnforceRuleBPF& r) { return pushKernelRule(t, r); },
                               [this](uint32_t t) { return removeKernelRule(t); });
    logf("enforcement map loaded \u2014 kernel-side enforcement available");
  } else {
    logf("warning: enforcement map not found \u2014 kernel-side enforcement unavailable");
  }
  if (!InInitialPidNamespace())
    logf("warning: not in the initial pid namespace \u2014 user-space kills are refused");

  // Written before any program is attached, so the first events already meet it. Each Start
  // overwrites an earlier UpdateConfig. A failed write is only logged, and tracing goes on.
  if (config_) {
    TraceConfigAPI def;
    def.enabled = true;
    def.min_severity = "info";
    def.filter_self = true;
    if (auto e = writeConfig(ToBPF(def, static_cast<uint32_t>(getpid()))); !e.ok())
      logf("warning: failed to write default trace config: " + e.message());
  }

  for (const auto& tp : kTracepoints) {
    if (!coll_->HasProgram(tp.program)) {
      logf("trace program " + base::Quote(tp.program) + " not found in BPF object, skipping");
      continue;
    }
    auto link = loader::Link::AttachTracepoint(*coll_, tp.program, std::string(tp.group), std::string(tp.event));
    if (!link.ok()) {
      logf("attach " + std::string(tp.group) + "/" + std::string(tp.event) + " failed: " + link.error().message() +
           ", skipping");
      continue;
    }
    // links_ and linkNames_ grow and shrink together, so Status reports as many names as probes.
    links_.push_back(std::move(*link));
    linkNames_.emplace_back(tp.event);
  }
  // Some missing tracepoints are tolerated, but with none attached no event could ever arrive.
  if (links_.empty()) {
    closeObjectLocked();
    return base::Error("no tracepoints could be attached");
  }
  logf("attached " + std::to_string(links_.size()) + "/" + std::to_string(kTracepoints.size()) + " tracepoints");

  auto reader = loader::RingReader::New(*events_);
  if (!reader.ok()) {
    // Detach the programs before dropping the object they came from.
    links_.clear();
    linkNames_.clear();
    closeObjectLocked();
    return reader.error().wrap("create ringbuf reader");
  }
  reader_ = std::move(*reader);
  // Must be cleared before the thread starts: a true value left by the last Stop would end the
  // loop at once.
  stopRequested_ = false;
  running_ = true;
  startedAt_ = std::chrono::steady_clock::now();
  // The context is captured by value because the thread outlives the caller's reference.
  readerTask_ = std::thread([this, ctx] { ringbufLoop(ctx); });
  return {};
}

base::Error TraceManager::Stop() {
  std::unique_lock lock(mu_);
  // If ctx was cancelled the thread has already returned, yet running_ is still true, so Stop
  // remains the step that joins it and releases everything.
  if (!running_) return {};
  // Set before Close, so that a read failing because of the close is taken as a stop and not
  // logged as an error.
  stopRequested_ = true;
  reader_->Close();
  if (readerTask_.joinable()) readerTask_.join();
  // Only after the join, since the loop uses reader_ without a lock.
  reader_.reset();
  links_.clear();
  linkNames_.clear();
  closeObjectLocked();
  running_ = false;
  logf("trace manager stopped (processed " + std::to_string(totalEvents_.load()) + " events)");
  return {};
}

void TraceManager::ringbufLoop(base::Context ctx) {
  while (!stopRequested_.load() && !ctx.Cancelled()) {
    auto sample = reader_->Read();
    if (!sample.ok()) {
      // Ends quietly on a stop or a closed reader. The second test compares the loader's exact
      // text, so the two must stay in step. Other errors are logged and reading continues.
      if (stopRequested_.load() || sample.error().message() == "ring reader closed") return;
      logf("ringbuf read error: " + sample.error().message());
      continue;
    }
    processSample(*sample);
  }
}

void TraceManager::processSample(std::span<const uint8_t> sample) {
  auto raw = ParseRawTraceEvent(sample);
  if (!raw.ok()) {
    // A sample that can't be parsed counts only as dropped; totalEvents_ counts parsed ones.
    droppedEvents_++;
    return;
  }
  TraceEvent e = ToTraceEvent(*raw, bootTimeOffset_.load());
  totalEvents_++;
  // A non-zero action means a kernel rule has already acted. It is only recorded, because
  // evaluating it again could act on the same event twice.
  if (e.action != 0) {
    engine_.RecordKernelEnforcement(e);
  } else {
    Decision d = engine_.Evaluate(e);
    if (d.action != 0) {
      // Copied onto the event before the kill is tried, so the stored event shows the decision
      // even when the kill fails or is skipped for pid 0.
      e.action = d.action;
      e.action_name = std::string(actionName(d.action));
      e.policy_id = d.policy_id;
      std::string who = "pid=" + std::to_string(e.pid) + " policy=" + std::to_string(d.policy_id);
      if (d.action == QUARN_TRACE_ACTION_KILL && e.pid != 0) {
        // Takes the raw monotonic stamp, not the converted wall-clock time, because killPID
        // compares it with the process's start time.
        base::Error err = killPID(e.pid, raw->TimestampNs);
        if (!err.ok()) {
          logf("userspace kill " + who + " failed: " + err.message());
          engine_.UpdateLastLogFailure(d.policy_id, err.message());
        } else {
          logf("userspace kill " + who + " ok");
        }
      } else if (d.action == QUARN_TRACE_ACTION_SIMULATE) {
        logf("simulate (dry-run) " + who + " would have been killed/alerted");
      }
    }
  }
  storeEvent(std::move(e));
}

void TraceManager::storeEvent(TraceEvent e) {
  // The first matching bit wins, so an event goes into at most one category list: one marked both
  // file and security is listed under file only. An event with none of the four bits is kept only
  // in recentEvents_.
  const char* cat = nullptr;
  if (e.category_bits & kCatProcess) cat = "process";
  else if (e.category_bits & kCatFile) cat = "file";
  else if (e.category_bits & kCatNetwork) cat = "network";
  else if (e.category_bits & kCatSecurity) cat = "security";
  // Both lists share this immutable copy, so dropping it from one leaves the other intact. It is
  // built after the category is chosen, because the move empties e.
  auto stored = std::make_shared<const TraceEvent>(std::move(e));
  std::lock_guard lk(recentEventsMu_);
  if (cat) {
    auto& list = catEvents_[cat];
    list.push_back(stored);
    while (list.size() > maxCatEvents) list.pop_front();
  }
  recentEvents_.push_back(std::move(stored));
  while (recentEvents_.size() > maxRecentEvents) recentEvents_.pop_front();
}

bool InInitialPidNamespace() {
  // The kernel gives the initial pid namespace this fixed inode number
  // (PROC_PID_INIT_INO); every other namespace gets a fresh one.
  constexpr ino_t kInitialPidNamespaceInode = 0xEFFFFFFCu;
  // The static makes the check run once, even with several threads calling. If stat fails the
  // answer is false, so kills are refused.
  static const bool initial = [] {
    struct stat st{};
    return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitialPidNamespaceInode;
  }();
  return initial;
}

base::Error TraceManager::killPID(int64_t pid, uint64_t event_mono_ns) const {
  std::string p = std::to_string(pid);
  // The range check comes before the casts to pid_t, which could otherwise turn a huge value into
  // some other process's pid.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
    return base::Error("refuse to kill pid " + p + ": not a process id");
  if (!InInitialPidNamespace())
    return base::Error("refuse to kill pid " + p +
                       ": the agent runs in a pid namespace of its own, where the kernel's pid may name another process");
  if (pid == 1) return base::Error("refuse to kill pid 1: the init process");
  if (pid == getpid()) return base::Error("refuse to kill pid " + p + ": the agent itself");
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return base::Error("process " + p + " already exited before kill");
    return base::Error("find pid " + p + ": " + std::strerror(errno));
  }
  // The pidfd pins the process: a start time read now belongs to it, or to
  // a later process when it already died and its pid was taken again.
  auto start = processStartBoottimeNs(static_cast<int>(pid));
  if (!start.ok()) {
    close(fd);
    return base::Error("process " + p + " already exited before kill");
  }
  // The start time counts time spent suspended and the monotonic stamp does not, so the gap
  // between the clocks is added. With a stamp of 100 s and 40 s of suspend the event is at 140 s,
  // and a process started at 120 s correctly counts as older.
  int64_t event_boot = static_cast<int64_t>(event_mono_ns) + (clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC));
  if (*start > event_boot) {
    close(fd);
    return base::Error("refuse to kill pid " + p + ": the process started after its event (pid reused)");
  }
  long r = syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  // Saved first, because close may overwrite errno.
  int err = errno;
  close(fd);
  if (r != 0) {
    if (err == ESRCH) return base::Error("process " + p + " already exited before kill");
    return base::Error("signal pid " + p + ": " + std::strerror(err));
  }
  return {};
}

std::vector<TraceEvent> TraceManager::DrainRecentTraceEvents(int limit) const {
  std::lock_guard lk(recentEventsMu_);
  // n must not exceed the buffer size, or the iterator below would start before the first element.
  // The newest n events are copied, oldest first, and stay in the buffer.
  size_t n = LimitCount(limit, recentEvents_.size());
  std::vector<TraceEvent> out;
  out.reserve(n);
  for (auto it = recentEvents_.end() - static_cast<std::ptrdiff_t>(n); it != recentEvents_.end(); ++it)
    out.push_back(**it);
  return out;
}

std::vector<TraceEvent> TraceManager::FilterRecentEvents(std::string_view category, uint32_t min_severity,
                                                         int limit) const {
  std::lock_guard lk(recentEventsMu_);
  const std::deque<Stored>* src = &recentEvents_;
  if (auto it = catEvents_.find(category); it != catEvents_.end()) src = &it->second;
  std::vector<TraceEvent> out;
  // Walks from the newest so that the limit keeps the latest matches, then restores oldest-first
  // order. For severities 3, 0, 2, 4 with a minimum of 2 and a limit of 2, it takes 4 and 2, then
  // returns 2, 4. A limit of 0 or less means no limit.
  for (auto it = src->rbegin(); it != src->rend(); ++it) {
    if ((*it)->severity < min_severity) continue;
    out.push_back(**it);
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<TraceConfigAPI> TraceManager::GetConfig() const {
  std::shared_lock lock(mu_);
  // Null when stopped, and also while running if the object's map is missing or has another
  // layout.
  if (!config_) return base::Error("trace config map not available");
  uint32_t zero = 0;
  TraceConfigBPF b{};
  if (auto e = config_->Get(zero, b); !e.ok()) return e.wrap("read trace config");
  return TraceConfigFromBPF(b);
}

base::Error TraceManager::UpdateConfig(const TraceConfigAPI& c) {
  std::unique_lock lock(mu_);
  if (!config_) return base::Error("trace config map not available");
  // Replaces the whole configuration; fields are not merged with the current ones.
  return writeConfig(ToBPF(c, static_cast<uint32_t>(getpid())));
}

TraceStats TraceManager::GetStats() const {
  std::shared_lock lock(mu_);
  TraceStats s;
  s.total_events = totalEvents_.load();
  s.buffer_total = kRingBytes;
  // When not running, only the lifetime total and the buffer size are filled in, though events may
  // still be buffered.
  if (!running_) return s;
  s.uptime_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_).count();
  if (stats_) {
    std::vector<uint8_t> vals;
    for (uint32_t key = 0; key <= kEventTypeCount; key++) {
      if (!stats_->LookupPerCPU(&key, vals).ok()) continue;
      uint64_t sum = 0;
      // A lookup returns one 8-byte counter for each CPU, so 3, 0, 5 and 1 add up to 9. memcpy
      // avoids reading a uint64_t through a byte pointer.
      for (size_t i = 0; i + 8 <= vals.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, vals.data() + i, 8);
        sum += v;
      }
      if (sum == 0) continue;
      const TraceEventTypeInfo* t = LookupEventType(key);
      // Types without a known name are added together under the empty name.
      s.event_counts[t ? std::string(t->Name) : std::string()] += sum;
    }
  }
  std::lock_guard lk(recentEventsMu_);
  for (const auto& e : recentEvents_) {
    s.by_severity[e->severity_name]++;
    std::string_view cat = e->category;
    size_t start = 0;
    // Counts an event once for each comma-separated name: "file,security" adds one to both. These
    // totals can therefore exceed buffer_used, unlike the single list chosen in storeEvent. An
    // empty category counts under the empty name.
    while (start <= cat.size()) {
      size_t comma = cat.find(',', start);
      if (comma == std::string_view::npos) comma = cat.size();
      s.by_category[std::string(cat.substr(start, comma - start))]++;
      start = comma + 1;
    }
  }
  s.buffer_used = recentEvents_.size();
  return s;
}

TraceStatus TraceManager::Status() const {
  std::shared_lock lock(mu_);
  TraceStatus st;
  st.running = running_;
  st.probes = static_cast<int>(links_.size());
  st.probe_names = linkNames_;
  st.events_total = totalEvents_.load();
  st.events_dropped = droppedEvents_.load();
  if (running_)
    st.uptime_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_).count();
  // The same size as kRingBytes, in MiB; change the two together.
  st.ringbuf_size_mb = 16;
  st.enforcement = hasEnforce_;
  st.policies_total = engine_.PolicyCount();
  return st;
}

// Must not take mu_: it runs inside the policy engine's lock, while Status calls the engine with
// mu_ held, so the two could deadlock.
base::Error TraceManager::pushKernelRule(uint32_t type, const TraceEnforceRuleBPF& rule) {
  std::lock_guard lk(enforceMu_);
  if (!enforce_) return base::Error("enforcement map not available");
  return enforce_->Put(type, rule);
}

base::Error TraceManager::removeKernelRule(uint32_t type) {
  std::lock_guard lk(enforceMu_);
  if (!enforce_) return {};
  base::Error e = enforce_->Delete(&type);
  // Removing a rule that isn't there counts as success, as does having no map. This depends on the
  // ending of the loader's error text.
  if (!e.ok() && e.message().ends_with("key does not exist")) return {};
  return e;
}

const loader::Map* TraceManager::mapForTest(std::string_view name) const {
  std::shared_lock lock(mu_);
  return coll_ ? coll_->FindMap(name) : nullptr;
}

}  // namespace quarn::ebpf::trace
