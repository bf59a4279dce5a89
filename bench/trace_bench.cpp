// Runtime tracer: decoding a ring-buffer sample into a described event with
// its local time stamp; the reader's whole step (decode, Evaluate against 20
// mixed policies, store); the rate the reader keeps up with from 4 children
// looping on openat; the cost the tracer adds to one traced openat.
//
// The last two need root and the tracer object; they skip otherwise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/ebpf/nettest/nettest.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace {

using namespace quarn::ebpf::trace;
using std::chrono::steady_clock;

// Times a tracer in four benchmarks. Two feed the same 64 made-up samples to the decoder, alone or
// through a manager that is not started, so no events come from the kernel. The other two use
// Live, which starts a manager or records why it could not; a caller must check skip before using
// tm, which is null whenever skip is set. They put process ids into a kernel map to choose whose
// opens are traced, then compare counters, or loop times with the tracer running and stopped.
std::string Obj(const char* n) { return std::string(QUARN_BPF_OBJECT_DIR) + "/" + n; }

// The field's size is deduced from the array reference, so the copy stays inside it. strncpy
// zeroes the rest of the field; a text of N or more characters would be left without a terminator.
template <size_t N>
void Put(char (&f)[N], const char* s) {
  std::strncpy(f, s, N);
}

// A mix of samples as the kernel writes them.
std::vector<std::vector<uint8_t>> Samples() {
  std::vector<std::vector<uint8_t>> out;
  // Indexed by i % 10, so type 3, with three of the ten slots, makes up 21 of the 64 samples.
  const uint32_t types[] = {3, 3, 3, 1, 4, 19, 6, 7, 21, 20};
  for (int i = 0; i < 64; i++) {
    RawTraceEvent r{};
    r.TimestampNs = 1000000000ull * 3600 + static_cast<uint64_t>(i) * 12345;
    r.PID = 1000 + i;
    r.TID = r.PID;
    r.PPID = 1;
    r.EventType = types[i % 10];
    r.Severity = static_cast<uint32_t>(i % 3);
    Put(r.Comm, i % 2 ? "nginx" : "php-fpm8.2");
    Put(r.Filename, i % 3 ? "/var/www/html/index.php" : "/usr/lib/x86_64-linux-gnu/libssl.so.3");
    Put(r.ParentComm, "systemd");
    r.AddrFamily = 2;
    r.Addr[0] = 127, r.Addr[3] = 1;
    r.Port = static_cast<uint16_t>(i % 4 ? 443 : 53);
    r.Flags = 5;
    std::vector<uint8_t> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    out.push_back(std::move(b));
  }
  return out;
}

void BM_DecodeDescribe(benchmark::State& st) {
  auto samples = Samples();
  size_t i = 0;
  for (auto _ : st) {
    // The mask works because Samples() returns exactly 64 entries, a power of two: i = 64 wraps to
    // sample 0. Another count needs another mask.
    auto raw = ParseRawTraceEvent(samples[i++ & 63]);
    TraceEvent e = ToTraceEvent(*raw, 1700000000LL * 1000000000LL);
    benchmark::DoNotOptimize(e);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_DecodeDescribe);

void BM_DecodeEvaluateStore(benchmark::State& st) {
  // Start is not called on this manager, so the object path is not needed here; samples go
  // straight into processSample, and log lines are dropped by the empty callback.
  TraceManager tm(TraceManagerConfig{"/nonexistent"}, [](std::string_view) {});
  const char* actions[] = {"alert", "simulate", "monitor", "kill"};
  for (int i = 0; i < 20; i++) {
    EnforcementPolicy p;
    p.name = "p" + std::to_string(i);
    p.enabled = true;
    // Actions repeat every 4 policies and conditions every 5, so the 20 policies cover each
    // pairing once: i = 7 is a "kill" policy on connect events.
    p.action = actions[i % 4];
    switch (i % 5) {
      case 0: p.event_types = {"openat", "execve"}; p.match_filename = "/etc/shadow, /root/"; break;
      case 1: p.match_comm = "nc, ncat, socat"; break;
      case 2: p.event_types = {"connect"}; p.match_dest_port = "4444, 1337, 6667"; break;
      case 3: p.min_severity = "high"; p.match_comm = "php"; break;
      case 4: p.event_types = {"mprotect"}; p.min_severity = "critical"; break;
    }
    // The sample PIDs 1000 to 1063 may belong to running processes, so a kill policy must not
    // match. This replaces the names set above for i = 3 and i = 11, and no sample carries the new
    // one.
    if (p.action == "kill") p.match_comm = "never-matches-anything";
    (void)tm.policyEngine().AddPolicy(p);
  }
  auto samples = Samples();
  size_t i = 0;
  for (auto _ : st) tm.processSample(samples[i++ & 63]);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_DecodeEvaluateStore);

// The tracer started, confined to the given pids by trace_pid_filter.
struct Live {
  std::unique_ptr<TraceManager> tm;
  std::string skip;
  // Each check runs only while skip is empty, so the first obstacle is the one reported and the
  // kernel is not prepared when an earlier check has failed.
  Live() {
    skip = quarn::ebpf::nettest::SkipReason();
    if (skip.empty() && !std::filesystem::exists(Obj("tracer.o"))) skip = "tracer object not built";
    if (skip.empty()) {
      auto e = quarn::ebpf::nettest::PrepareKernel(true);
      if (!e.ok()) skip = e.message();
    }
    if (!skip.empty()) return;
    tm = std::make_unique<TraceManager>(TraceManagerConfig{Obj("tracer.o")}, [](std::string_view) {});
    auto e = tm->Start(quarn::base::Context());
    // The comma keeps both actions under the if: the error text is saved, then the manager is
    // dropped.
    if (!e.ok()) skip = e.message(), tm.reset();
  }
  // Adding a pid also writes key 0, and removing the pid leaves that key in place. A caller
  // therefore ends with ClearSwitch once its pids are gone.
  void Filter(uint32_t pid, bool add) {
    const quarn::ebpf::loader::Map* m = tm->mapForTest("trace_pid_filter");
    uint32_t zero = 0, one = 1;
    if (add) {
      (void)m->Put(zero, one);
      (void)m->Put(pid, one);
    } else {
      (void)m->Delete(&pid);
    }
  }
  void ClearSwitch() {
    uint32_t zero = 0;
    (void)tm->mapForTest("trace_pid_filter")->Delete(&zero);
  }
  uint64_t KernelOpenat() {
    return tm->GetStats().event_counts["openat"];
  }
};

// The children wait for one byte each.
void ReleaseAll(int fd, int n) {
  for (int i = 0; i < n; i++) {
    // The children share one pipe, and each reads a single byte, so it does not matter which child
    // takes which.
    char c = 1;
    if (write(fd, &c, 1) != 1) return;
  }
}

void BM_ReaderKeepsUp4Children(benchmark::State& st) {
  Live live;
  if (!live.skip.empty()) {
    st.SkipWithError(live.skip.c_str());
    return;
  }
  TraceConfigAPI cfg;
  cfg.enabled = true;
  cfg.event_types = std::vector<std::string>{"openat"};
  cfg.filter_self = true;
  (void)live.tm->UpdateConfig(cfg);
  for (auto _ : st) {
    int go[2];
    if (pipe(go) != 0) return;
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; k++) {
      // The child blocks on the pipe until its pid is in the filter, so none of its opens can run
      // before tracing covers it.
      pid_t p = fork();
      if (p == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        for (int i = 0; i < 200000; i++) {
          // glibc's open() enters the kernel as openat, the event type enabled above. Four
          // children make 800000 such calls in all.
          int fd = open("/dev/null", O_RDONLY);
          if (fd >= 0) close(fd);
        }
        // _exit skips the exit handlers and stdio flushing inherited from the parent, which must
        // not run a second time in the child.
        _exit(0);
      }
      kids.push_back(p);
      live.Filter(static_cast<uint32_t>(p), true);
    }
    // Both baselines are taken while the children still wait, so the later differences leave out
    // earlier events.
    uint64_t total0 = live.tm->Status().events_total, k0 = live.KernelOpenat();
    auto t0 = steady_clock::now();
    ReleaseAll(go[1], 4);
    // Bytes already written stay readable, since the children hold their own copies of the read
    // end.
    close(go[0]);
    close(go[1]);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    uint64_t kernel = live.KernelOpenat() - k0;
    auto deadline = steady_clock::now() + std::chrono::seconds(30);
    // The reader may still be behind after the children exit. Events that were dropped would not
    // arrive, so the deadline is what ends the wait in that case.
    while (live.tm->Status().events_total - total0 < kernel && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double secs = std::chrono::duration<double>(steady_clock::now() - t0).count();
    uint64_t got = live.tm->Status().events_total - total0;
    st.counters["events_per_s"] = static_cast<double>(got) / secs;
    st.counters["kernel_events"] = static_cast<double>(kernel);
    st.counters["read_events"] = static_cast<double>(got);
    st.counters["droppedEvents"] = static_cast<double>(live.tm->Status().events_dropped);
    for (pid_t p : kids) live.Filter(static_cast<uint32_t>(p), false);
  }
  live.ClearSwitch();
}

void BM_TracedOpenatCost(benchmark::State& st) {
  Live live;
  if (!live.skip.empty()) {
    st.SkipWithError(live.skip.c_str());
    return;
  }
  const int n = 200000;
  // Returns the mean nanoseconds per pass. The close and the loop overhead are in both
  // measurements and largely cancel in the subtraction.
  auto loop = [&] {
    auto t0 = steady_clock::now();
    for (int i = 0; i < n; i++) {
      int fd = open("/dev/null", O_RDONLY);
      if (fd >= 0) close(fd);
    }
    return std::chrono::duration<double, std::nano>(steady_clock::now() - t0).count() / n;
  };
  TraceConfigAPI cfg;
  cfg.enabled = true;
  cfg.event_types = std::vector<std::string>{"openat"};
  // The load runs in this very process, so its own events have to be let through.
  cfg.filter_self = false;
  for (auto _ : st) {
    // Traced: this process in the pid filter, its own events not filtered.
    (void)live.tm->UpdateConfig(cfg);
    live.Filter(static_cast<uint32_t>(getpid()), true);
    double traced = loop();
    live.Filter(static_cast<uint32_t>(getpid()), false);
    live.ClearSwitch();
    // The bare loop must run with the tracer stopped; the restart after it lets another iteration
    // begin with a running manager.
    live.tm->Stop();
    double bare = loop();
    (void)live.tm->Start(quarn::base::Context());
    st.counters["traced_ns"] = traced;
    st.counters["untraced_ns"] = bare;
    st.counters["added_ns_per_openat"] = traced - bare;
  }
}

}  // namespace

// Wall time is needed because the work happens in child processes and the reader, outside this
// thread's CPU time.
BENCHMARK(BM_ReaderKeepsUp4Children)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TracedOpenatCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
