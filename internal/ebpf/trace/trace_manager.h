// The runtime tracer's user side: loads the tracer object, writes its
// default configuration, attaches its programs to the kernel tracepoints and
// reads the event ring buffer on a task of its own. Each record becomes a
// TraceEvent, is checked against the enforcement policies (a kill decision
// ends the process with SIGKILL, guarded against pid reuse) and is kept in
// bounded buffers: the 5,000 newest events and the 1,000 newest of each of
// the categories process, file, network and security.
//
// Threads: every method may be called from any thread. Start, Stop and
// UpdateConfig take mu_ for writing; GetConfig, GetStats and Status for
// reading. The reader task never takes mu_, so Stop may hold it while it
// waits for the task. Lock order: mu_, then recentEventsMu_, then the policy
// engine's lock. The kernel-rule callbacks run inside the engine's lock and
// take only enforceMu_, a leaf lock over the enforcement map handle.
//
// Use:
//   trace::TraceManager tm({.ObjectPath = path});   // log: "[trace] ..."
//   if (auto err = tm.Start(ctx); !err.ok()) ...     // nothing left attached
//   int probes = tm.Status().probes;
//   ...
//   tm.Stop();                                       // safe when not running
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/ebpf/loader/loader.h"
#include "internal/ebpf/trace/event_model.h"
#include "internal/ebpf/trace/policy_engine.h"

namespace quarn::ebpf::trace {

struct TraceManagerConfig {
  std::string ObjectPath;
};

// One message per call, without a newline.
using Logger = std::function<void(std::string_view)>;

struct TraceTracepoint {
  std::string_view program, group, event;
};
// The 27 tracepoints in attach order.
const std::array<TraceTracepoint, 27>& traceTracepoints();

// True when this process runs in the kernel's initial pid namespace, the one
// whose pids the tracer's records carry. Read once.
bool InInitialPidNamespace();

class TraceManager {
 public:
  // Loads nothing. Without a logger the lines go to the process log with the
  // prefix "[trace] ".
  explicit TraceManager(TraceManagerConfig cfg, Logger log = nullptr);
  ~TraceManager();  // stops when still running
  TraceManager(const TraceManager&) = delete;
  TraceManager& operator=(const TraceManager&) = delete;

  // Loads the object, writes the default configuration, attaches and starts
  // the reader task, which ends on Stop (or when ctx is cancelled, checked
  // before each read). After a failure nothing stays loaded or attached.
  base::Error Start(const base::Context& ctx);
  // Ends the reader task and releases the object; a no-op when not running.
  // Buffers, counters and policies stay.
  base::Error Stop();

  std::vector<TraceEvent> DrainRecentTraceEvents(int limit) const;
  std::vector<TraceEvent> FilterRecentEvents(std::string_view category, uint32_t min_severity, int limit) const;
  base::Result<TraceConfigAPI> GetConfig() const;
  base::Error UpdateConfig(const TraceConfigAPI& c);
  TraceStats GetStats() const;
  TraceStatus Status() const;
  PolicyEngine& policyEngine() { return engine_; }

  // The kernel-rule callbacks handed to the policy engine.
  base::Error pushKernelRule(uint32_t type, const TraceEnforceRuleBPF& rule);
  base::Error removeKernelRule(uint32_t type);

  // SIGKILL through a pidfd, refused for pid 0, 1, the agent itself, pids
  // beyond pid_t, and a process that started after the event (event_mono_ns:
  // the event's CLOCK_MONOTONIC stamp), whose pid was reused. Refused as a
  // whole when the agent does not run in the initial pid namespace: the
  // kernel records pids of that namespace, which may name another process
  // (or none) in the agent's own.
  base::Error killPID(int64_t pid, uint64_t event_mono_ns) const;

  // One ring-buffer sample through the reader's steps (parse, convert,
  // enforce, store). The reader task calls it; benchmarks too.
  void processSample(std::span<const uint8_t> sample);

  // A map of the loaded object, for tests (null when absent or stopped).
  const loader::Map* mapForTest(std::string_view name) const;

  static constexpr size_t maxRecentEvents = 5000;
  static constexpr size_t maxCatEvents = 1000;
  static constexpr uint64_t kRingBytes = 16 * 1024 * 1024;

 private:
  void logf(const std::string& msg) const { log_(msg); }
  void ringbufLoop(base::Context ctx);
  void storeEvent(TraceEvent e);
  base::Error writeConfig(const TraceConfigBPF& c) const;
  void closeObjectLocked();

  TraceManagerConfig cfg_;
  Logger log_;
  PolicyEngine engine_;

  mutable std::shared_mutex mu_;
  std::unique_ptr<loader::Collection> coll_;
  const loader::Map* events_ = nullptr;
  const loader::Map* config_ = nullptr;
  const loader::Map* pidFilter_ = nullptr;
  const loader::Map* stats_ = nullptr;
  bool hasEnforce_ = false;
  std::vector<std::unique_ptr<loader::Link>> links_;
  std::vector<std::string> linkNames_;
  std::unique_ptr<loader::RingReader> reader_;
  bool running_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  std::atomic<bool> stopRequested_{false};
  std::thread readerTask_;

  mutable std::mutex enforceMu_;
  const loader::Map* enforce_ = nullptr;

  mutable std::mutex recentEventsMu_;
  // One stored copy of each event, shared by its two lists.
  using Stored = std::shared_ptr<const TraceEvent>;
  std::deque<Stored> recentEvents_;
  std::map<std::string, std::deque<Stored>, std::less<>> catEvents_;

  std::atomic<int64_t> bootTimeOffset_{0};
  std::atomic<uint64_t> totalEvents_{0}, droppedEvents_{0};
};

}  // namespace quarn::ebpf::trace
