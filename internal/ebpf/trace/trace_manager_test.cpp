// Kernel tests of the tracer: the real object on real tracepoints, with
// children this test forks making real system calls. Run as root; tracefs
// and bpffs come from the kernel test support. Every child is confined by
// trace_pid_filter (so no other process of the machine is traced, and no
// kernel rule reaches one), stopped by its pid, and reaped.
#include "internal/ebpf/trace/trace_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ebpf/nettest/nettest.h"

namespace quarn::ebpf::trace {
namespace {

namespace fs = std::filesystem;

std::string Obj(const char* name) { return std::string(QUARN_BPF_OBJECT_DIR) + "/" + name; }

// Captured log lines of one manager.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return [this](std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    };
  }
  bool Has(const std::string& s) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l == s) return true;
    return false;
  }
  int CountPrefix(const std::string& p) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(p, 0) == 0;
    return n;
  }
};

std::vector<uint8_t> Sample(uint32_t type, uint32_t pid, const char* comm = "crafted", uint32_t action = 0,
                            uint32_t policy = 0) {
  RawTraceEvent r{};
  r.TimestampNs = 1000;
  r.EventType = type;
  r.PID = pid;
  std::strncpy(r.Comm, comm, sizeof r.Comm);
  r.Action = action;
  r.PolicyID = policy;
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// Tracepoints of the table that this kernel has, among the first n rows.
int ExistingTracepoints(size_t n = 27) {
  int c = 0;
  for (size_t i = 0; i < n; i++) {
    const auto& tp = traceTracepoints()[i];
    c += fs::exists("/sys/kernel/tracing/events/" + std::string(tp.group) + "/" + std::string(tp.event));
  }
  return c;
}

bool WaitFor(const std::function<bool()>& cond, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A forked child that waits on a pipe until released, then runs body (which
// must only make system calls: the parent has threads) and exits.
class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[1]);
      char c;
      if (read(p[0], &c, 1) != 1) _exit(3);
      body();
      _exit(0);
    }
    close(p[0]);
    go_ = p[1];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (go_ >= 0) close(go_);
  }
  pid_t pid() const { return pid_; }
  void Release() {
    char c = 1;
    ASSERT_EQ(write(go_, &c, 1), 1);
  }
  // The wait status (reaps the child).
  int Wait() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return st;
  }
  // The wait status once the child ended within seconds, else -1.
  int WaitExit(int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool Alive() {
    int st = 0;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool reaped_ = false;
};

class TraceKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = nettest::SkipReason();
#ifndef QUARN_TRACER_OBJECTS
    if (skip_.empty()) skip_ = "tracer objects not built (no /sys/kernel/btf/vmlinux or bpftool at build time)";
#endif
    if (skip_.empty()) {
      auto e = nettest::PrepareKernel(/*tracefs=*/true);
      if (!e.ok()) skip_ = "prepare kernel: " + e.message();
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    dir_ = fs::temp_directory_path() / ("quarn-trace-" + std::to_string(getpid()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (tm_) {
      // Rules go before the filter: a kernel rule must never see an empty
      // filter, which would let it reach every process.
      for (const auto& p : tm_->policyEngine().ListPolicies()) (void)tm_->policyEngine().DeletePolicy(p.id);
      ClearFilter();
      tm_->Stop();
    }
    if (!cgroup_.empty()) rmdir(cgroup_.c_str());
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  TraceManager& Start(const char* obj = "tracer.o") {
    tm_ = std::make_unique<TraceManager>(TraceManagerConfig{Obj(obj)}, lines_.logger());
    auto e = tm_->Start(base::Context());
    EXPECT_TRUE(e.ok()) << e.message();
    return *tm_;
  }

  // Confines tracing to these tgids (the switch entry under key 0 first).
  void Filter(pid_t pid) {
    const loader::Map* m = tm_->mapForTest("trace_pid_filter");
    ASSERT_NE(m, nullptr);
    uint32_t zero = 0, one = 1, p = static_cast<uint32_t>(pid);
    ASSERT_TRUE(m->Put(zero, one).ok());
    ASSERT_TRUE(m->Put(p, one).ok());
    filtered_.push_back(p);
  }
  // Events the kernel took before the filter was switched on may still wait
  // in the ring buffer; a rule added now would judge them, whichever process
  // made them. A marker child's open, taken after the switch, is read after
  // all of them: once it is seen, none is left.
  void DrainUnfiltered() {
    std::string marker = (dir_ / "drain-marker").string();
    close(open(marker.c_str(), O_RDONLY | O_CREAT, 0600));
    Child child([marker] {
      int fd = open(marker.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
    });
    Filter(child.pid());
    child.Release();
    ASSERT_TRUE(WaitEvent(child.pid(), "Opened " + marker + " (read)"));
  }
  void ClearFilter() {
    const loader::Map* m = tm_ ? tm_->mapForTest("trace_pid_filter") : nullptr;
    if (!m) return;
    for (uint32_t p : filtered_) (void)m->Delete(&p);
    filtered_.clear();
    uint32_t zero = 0;
    (void)m->Delete(&zero);
  }

  std::vector<TraceEvent> EventsOf(pid_t pid) {
    std::vector<TraceEvent> out;
    for (auto& e : tm_->DrainRecentTraceEvents(0))
      if (e.pid == static_cast<uint32_t>(pid)) out.push_back(std::move(e));
    return out;
  }
  // Waits for an event of pid whose description is want.
  bool WaitEvent(pid_t pid, const std::string& want) {
    return WaitFor([&] {
      for (const auto& e : EventsOf(pid))
        if (e.description == want) return true;
      return false;
    });
  }

  std::string UniqueName(const char* tag) {
    // 15 bytes at most: the whole comm.
    return std::string(tag) + std::to_string(getpid() % 100000) + std::to_string(counter_++ % 10);
  }

  static std::string skip_;
  fs::path dir_;
  Lines lines_;
  std::unique_ptr<TraceManager> tm_;
  std::vector<uint32_t> filtered_;
  std::string cgroup_;
  int counter_ = 0;
};
std::string TraceKernelTest::skip_;

TEST_F(TraceKernelTest, BrokenObjects) {
  struct Case {
    const char* obj;
    std::string err;
  } cases[] = {
      {"tracer_noevents.o", "map \"trace_events\" not found in BPF object"},
      {"tracer_noprogs.o", "no tracepoints could be attached"},
      {"no-such-file.o", "load trace BPF object " + Obj("no-such-file.o") + ": open " + Obj("no-such-file.o") +
                             ": No such file or directory"},
      {"../bpf/vmlinux/vmlinux.h", ""},  // not an ELF object: some load error
  };
  for (const auto& c : cases) {
    Lines lines;
    TraceManager tm(TraceManagerConfig{Obj(c.obj)}, lines.logger());
    auto e = tm.Start(base::Context());
    ASSERT_FALSE(e.ok()) << c.obj;
    if (!c.err.empty()) EXPECT_EQ(e.message(), c.err) << c.obj;
    EXPECT_FALSE(tm.Status().running);
    EXPECT_EQ(tm.Status().probes, 0);
    EXPECT_TRUE(tm.Stop().ok());
    EXPECT_EQ(tm.GetConfig().error().message(), "trace config map not available");
    if (std::string(c.obj) == "tracer_noprogs.o")
      EXPECT_EQ(lines.CountPrefix("trace program \"trace_"), 27);
  }

  // Half the programs: one skip line for each missing one, only the
  // attached ones reported.
  TraceManager& half = Start("tracer_half.o");
  TraceStatus st = half.Status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.probes, ExistingTracepoints(13));
  EXPECT_EQ(st.probe_names.size(), static_cast<size_t>(st.probes));
  EXPECT_EQ(st.probe_names.front(), "sys_enter_execve");
  EXPECT_EQ(lines_.CountPrefix("trace program \""), 14);
  EXPECT_TRUE(lines_.Has("trace program \"trace_sys_enter_pipe2\" not found in BPF object, skipping"));
  EXPECT_TRUE(st.enforcement);
  half.Stop();

  // No enforcement map: a warning, and rules cannot be pushed.
  Lines lines;
  TraceManager noenf(TraceManagerConfig{Obj("tracer_noenforce.o")}, lines.logger());
  ASSERT_TRUE(noenf.Start(base::Context()).ok());
  EXPECT_FALSE(noenf.Status().enforcement);
  EXPECT_TRUE(lines.Has("warning: enforcement map not found \u2014 kernel-side enforcement unavailable"));
  EXPECT_EQ(noenf.pushKernelRule(3, {1, 2, 0, 1}).message(), "enforcement map not available");
  EXPECT_TRUE(noenf.removeKernelRule(3).ok());
  noenf.Stop();
}

TEST_F(TraceKernelTest, LifecycleConfigAndRestart) {
  TraceManager& tm = Start();
  int want = ExistingTracepoints();
  TraceStatus st = tm.Status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.probes, want);
  EXPECT_TRUE(st.enforcement);
  EXPECT_EQ(st.ringbuf_size_mb, 16);
  EXPECT_TRUE(lines_.Has("enforcement map loaded \u2014 kernel-side enforcement available"));
  EXPECT_TRUE(lines_.Has("attached " + std::to_string(want) + "/27 tracepoints"));
  EXPECT_EQ(lines_.CountPrefix("attach syscalls/"), 27 - want);
  for (const auto& tp : traceTracepoints()) {
    bool exists = fs::exists("/sys/kernel/tracing/events/" + std::string(tp.group) + "/" + std::string(tp.event));
    if (!exists) {
      EXPECT_EQ(lines_.CountPrefix("attach " + std::string(tp.group) + "/" + std::string(tp.event) + " failed: "), 1);
    }
  }
  EXPECT_EQ(tm.Start(base::Context()).message(), "trace manager already running");

  // The kill guard's agent tgid was set before load (the only read-only
  // global of the object).
  const loader::Map* ro = tm.mapForTest("quarn_tr.rodata");
  ASSERT_NE(ro, nullptr);
  std::vector<uint8_t> rodata(ro->value_size());
  uint32_t zero = 0;
  ASSERT_TRUE(ro->Lookup(&zero, rodata.data()).ok());
  uint32_t guarded = 0;
  std::memcpy(&guarded, rodata.data(), 4);
  EXPECT_EQ(guarded, static_cast<uint32_t>(getpid()));

  // The default configuration, then an update, then the default again on a
  // new Start.
  auto c = tm.GetConfig();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->event_types->size(), 27u);
  EXPECT_EQ(c->min_severity, "info");
  EXPECT_TRUE(c->filter_self);
  TraceConfigAPI upd;
  upd.enabled = true;
  upd.event_types = std::vector<std::string>{"execve"};
  upd.min_severity = "high";
  ASSERT_TRUE(tm.UpdateConfig(upd).ok());
  EXPECT_EQ(*tm.GetConfig()->event_types, std::vector<std::string>{"execve"});
  EXPECT_EQ(tm.GetConfig()->min_severity, "high");

  // Statistics while running: a chmod counts under file and security.
  tm.processSample(Sample(11, 1, "stats"));
  TraceStats running = tm.GetStats();
  EXPECT_GE(running.by_category["file"], 1u);
  EXPECT_GE(running.by_category["security"], 1u);
  EXPECT_GE(running.by_severity["info"], 1u);
  EXPECT_GE(running.buffer_used, 1u);
  tm.processSample(std::vector<uint8_t>(10));  // too short: dropped
  EXPECT_EQ(tm.Status().events_dropped, 1u);
  auto policy = tm.policyEngine().AddPolicy([] {
    EnforcementPolicy p;
    p.name = "kept";
    return p;
  }());
  ASSERT_TRUE(policy.ok());

  ASSERT_TRUE(tm.Stop().ok());
  EXPECT_TRUE(lines_.Has("trace manager stopped (processed " + std::to_string(tm.Status().events_total) +
                         " events)"));
  EXPECT_FALSE(tm.Status().running);
  EXPECT_EQ(tm.Status().probes, 0);
  EXPECT_EQ(tm.GetConfig().error().message(), "trace config map not available");
  TraceStats stopped = tm.GetStats();
  EXPECT_EQ(stopped.uptime_ms, 0);
  EXPECT_EQ(stopped.buffer_used, 0u);
  EXPECT_TRUE(stopped.event_counts.empty());
  EXPECT_EQ(stopped.buffer_total, 16777216u);
  EXPECT_TRUE(tm.Stop().ok());

  ASSERT_TRUE(tm.Start(base::Context()).ok());
  EXPECT_EQ(tm.GetConfig()->event_types->size(), 27u);  // default again
  EXPECT_EQ(tm.Status().events_dropped, 1u);             // counters survive
  EXPECT_EQ(tm.Status().policies_total, 1);              // policies survive
}

TEST_F(TraceKernelTest, RealSyscallsGiveDescribedEvents) {
  TraceManager& tm = Start();
  // A loopback listener of the test, and a copy of a binary under a unique
  // name so that the exec has its own comm.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof la;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len);
  int port = ntohs(la.sin_port);

  std::string name = UniqueName("qtx");
  std::string bin = (dir_ / name).string();
  fs::copy_file("/bin/true", bin);
  fs::permissions(bin, fs::perms::owner_all);
  std::string file = (dir_ / "opened.txt").string();
  std::string memname = "qmem";
  // The argument texts live in memory the child has mapped at fork (not in
  // the binary's read-only data, which a fresh child has not faulted in and
  // a tracepoint cannot fault in).
  std::string a1 = "--flag", a2 = "value";
  const char* argv[] = {name.c_str(), a1.c_str(), a2.c_str(), nullptr};
  const char* envp[] = {nullptr};
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);

  // The child's cgroup: a directory of the cgroup2 hierarchy.
  std::string cg2 = fs::exists("/sys/fs/cgroup/unified/cgroup.procs") ? "/sys/fs/cgroup/unified"
                    : fs::exists("/sys/fs/cgroup/cgroup.controllers") ? "/sys/fs/cgroup"
                                                                      : "";

  Child child([&] {
    int fd = open(file.c_str(), O_RDONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
    connect(s, reinterpret_cast<const sockaddr*>(&la), sizeof la);
    close(s);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    setuid(getuid());
    execve(bin.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(4);
  });
  ASSERT_GT(child.pid(), 0);
  Filter(child.pid());
  uint64_t cg_ino = 0;
  if (!cg2.empty()) {
    cgroup_ = cg2 + "/quarn-trace-" + std::to_string(child.pid());
    ASSERT_EQ(mkdir(cgroup_.c_str(), 0755), 0) << std::strerror(errno);
    struct stat sb{};
    ASSERT_EQ(stat(cgroup_.c_str(), &sb), 0);
    cg_ino = sb.st_ino;
    FILE* f = fopen((cgroup_ + "/cgroup.procs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%d\n", child.pid());
    ASSERT_EQ(fclose(f), 0);
  }
  child.Release();
  int st = child.Wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::string exec_desc = "Executed: " + bin + " --flag value";
  std::string open_desc = "Opened " + file + " (read)";
  std::string conn_desc = "TCP connect to 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitEvent(child.pid(), exec_desc)) << "no exec event; events: " << [&] {
    std::string all;
    for (const auto& e : EventsOf(child.pid())) all += "\n  " + e.description;
    return all;
  }();
  EXPECT_TRUE(WaitEvent(child.pid(), open_desc));
  EXPECT_TRUE(WaitEvent(child.pid(), conn_desc));
  EXPECT_TRUE(WaitEvent(child.pid(), "Bound port 0"));
  EXPECT_TRUE(WaitEvent(child.pid(), "Socket created (AF_INET, SOCK_STREAM)"));
  EXPECT_TRUE(WaitEvent(child.pid(), "mprotect(RX) \u2014 memory made executable"));
  EXPECT_TRUE(WaitEvent(child.pid(), "setuid(" + std::to_string(getuid()) + ") \u2014 " +
                                         (getuid() == 0 ? "PRIVILEGE ESCALATION TO ROOT" : "privilege change")));
  EXPECT_TRUE(WaitEvent(child.pid(), "Process exited (code=0)"));

  auto events = EventsOf(child.pid());
  for (const auto& e : events) {
    EXPECT_EQ(e.ppid, static_cast<uint32_t>(getpid())) << e.description;
    if (cg_ino) {
      EXPECT_EQ(e.cgroup_id, cg_ino) << e.description;
    }
    EXPECT_FALSE(e.parent_comm.empty());
    EXPECT_EQ(e.action, 0u);
    if (e.event_name == "openat") {
      EXPECT_EQ(e.category, "file");
    }
    if (e.event_name == "connect") {
      EXPECT_EQ(e.addr, "127.0.0.1");
      EXPECT_EQ(e.port, port);
      EXPECT_EQ(e.addr_family, 2);
    }
    if (e.description == "Process exited (code=0)") EXPECT_EQ(e.comm, name);  // after the exec
  }

  // Category lists, severity filter and statistics.
  auto has = [&](const std::vector<TraceEvent>& list, const std::string& desc) {
    for (const auto& e : list)
      if (e.pid == static_cast<uint32_t>(child.pid()) && e.description == desc) return true;
    return false;
  };
  EXPECT_TRUE(has(tm.FilterRecentEvents("file", 0, 0), open_desc));
  EXPECT_FALSE(has(tm.FilterRecentEvents("network", 0, 0), open_desc));
  EXPECT_TRUE(has(tm.FilterRecentEvents("network", 0, 0), conn_desc));
  EXPECT_TRUE(has(tm.FilterRecentEvents("process", 0, 0), exec_desc));
  EXPECT_TRUE(has(tm.FilterRecentEvents("", 0, 0), conn_desc));
  EXPECT_TRUE(has(tm.FilterRecentEvents("container", 0, 0), conn_desc));
  EXPECT_FALSE(has(tm.FilterRecentEvents("file", 1, 0), open_desc));  // openat is info
  EXPECT_EQ(tm.FilterRecentEvents("", 0, 2).size(), 2u);
  TraceStats s = tm.GetStats();
  EXPECT_GE(s.event_counts["openat"], 1u);
  EXPECT_GE(s.event_counts["execve"], 1u);
  EXPECT_GE(s.event_counts["connect"], 1u);
  EXPECT_GE(s.by_category["file"], 1u);
  EXPECT_GE(s.by_severity["info"], 1u);
  EXPECT_EQ(s.buffer_used, tm.DrainRecentTraceEvents(0).size());
  EXPECT_GT(s.uptime_ms, 0);
  EXPECT_GE(s.total_events, events.size());
  munmap(page, 4096);
  close(lfd);
}

TEST_F(TraceKernelTest, MaskAndFilterSelf) {
  TraceManager& tm = Start();
  TraceConfigAPI only_exec;
  only_exec.enabled = true;
  only_exec.event_types = std::vector<std::string>{"execve"};
  only_exec.min_severity = "info";
  only_exec.filter_self = true;
  ASSERT_TRUE(tm.UpdateConfig(only_exec).ok());
  std::string name = UniqueName("qtm");
  std::string bin = (dir_ / name).string();
  fs::copy_file("/bin/true", bin);
  fs::permissions(bin, fs::perms::owner_all);
  std::string file = (dir_ / "masked.txt").string();
  const char* argv[] = {name.c_str(), nullptr};
  const char* envp[] = {nullptr};
  Child child([&] {
    int fd = open(file.c_str(), O_RDONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    execve(bin.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(4);
  });
  Filter(child.pid());
  child.Release();
  child.Wait();
  ASSERT_TRUE(WaitEvent(child.pid(), "Executed: " + bin));
  for (const auto& e : EventsOf(child.pid())) EXPECT_EQ(e.event_name, "execve") << e.description;

  // The agent's own events: left out with filter_self, traced without.
  Filter(getpid());
  TraceConfigAPI all;
  all.enabled = true;
  all.event_types = std::vector<std::string>{"openat"};
  all.filter_self = true;
  ASSERT_TRUE(tm.UpdateConfig(all).ok());
  std::string mine = (dir_ / "self-1").string();
  close(open(mine.c_str(), O_RDONLY | O_CREAT, 0600));
  all.filter_self = false;
  ASSERT_TRUE(tm.UpdateConfig(all).ok());
  std::string mine2 = (dir_ / "self-2").string();
  close(open(mine2.c_str(), O_RDONLY | O_CREAT, 0600));
  ASSERT_TRUE(WaitEvent(getpid(), "Opened " + mine2 + " (read)"));
  for (const auto& e : EventsOf(getpid())) EXPECT_NE(e.filename, mine);
}

// A child looping on openat under a unique comm until it is killed, one
// open every pause_us (bounded: about 100 s at most).
std::function<void()> OpenLoop(const std::string& comm, const std::string& path, long pause_us = 5000) {
  return [comm, path, pause_us] {
    prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
    struct timespec ts = {0, pause_us * 1000};
    for (long i = 0; i < 100L * 1000 * 1000 / pause_us; i++) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
      nanosleep(&ts, nullptr);
    }
  };
}

TEST_F(TraceKernelTest, UserspaceKillSimulateAlert) {
  TraceManager& tm = Start();
  PolicyEngine& pe = tm.policyEngine();
  std::string path = (dir_ / "loop").string();
  close(open(path.c_str(), O_RDONLY | O_CREAT, 0600));

  struct Case {
    const char* action;
    bool killed;
    const char* log_action;
  } cases[] = {{"simulate", false, "simulate"}, {"alert", false, "alert"}, {"kill", true, "kill"}};
  for (const auto& c : cases) {
    std::string comm = UniqueName("qtk");
    Child child(OpenLoop(comm, path));
    Filter(child.pid());
    EnforcementPolicy p;
    p.name = std::string("p-") + c.action;
    p.enabled = true;
    p.action = c.action;
    p.event_types = {"openat"};
    p.match_comm = comm;
    uint32_t id = pe.AddPolicy(p)->id;
    child.Release();
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& e : pe.GetEnforcementLog(0))
        if (e.policy_id == id) return true;
      return false;
    })) << c.action;
    if (c.killed) {
      int st = child.WaitExit(30);
      ASSERT_NE(st, -1) << "child not killed";
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
      EXPECT_TRUE(WaitFor([&] {
        return lines_.Has("userspace kill pid=" + std::to_string(child.pid()) + " policy=" + std::to_string(id) +
                          " ok");
      }));
    } else {
      EXPECT_TRUE(child.Alive()) << c.action;
    }
    auto log = pe.GetEnforcementLog(0);
    bool found = false;
    for (const auto& e : log) {
      if (e.policy_id != id) continue;
      found = true;
      EXPECT_EQ(e.action, c.log_action);
      EXPECT_EQ(e.mode, "userspace");
      EXPECT_TRUE(e.success);
      EXPECT_EQ(e.event.pid, static_cast<uint32_t>(child.pid()));
      EXPECT_EQ(e.event.comm, comm);
    }
    EXPECT_TRUE(found);
    if (std::string(c.action) == "simulate")
      EXPECT_TRUE(lines_.Has("simulate (dry-run) pid=" + std::to_string(child.pid()) + " policy=" +
                             std::to_string(id) + " would have been killed/alerted"));
    // The stored event carries the decision.
    bool stored = false;
    for (const auto& e : EventsOf(child.pid()))
      if (e.policy_id == id) stored = e.action_name == c.log_action;
    EXPECT_TRUE(stored) << c.action;
    ASSERT_TRUE(pe.DeletePolicy(id).ok());
  }
}

TEST_F(TraceKernelTest, KernelKill) {
  std::string path = (dir_ / "kloop").string();
  close(open(path.c_str(), O_RDONLY | O_CREAT, 0600));
  // The filter holds the child before the rule exists and until it is gone;
  // a process outside it, opening files all along, is never touched.
  Child bystander(OpenLoop(UniqueName("qtb"), path, 100));
  bystander.Release();
  TraceManager& tm = Start();
  PolicyEngine& pe = tm.policyEngine();
  std::string comm = UniqueName("qtn");
  Child child(OpenLoop(comm, path));
  Filter(child.pid());
  DrainUnfiltered();
  EnforcementPolicy p;
  p.name = "kernel-kill";
  p.enabled = true;
  p.action = "kill";
  p.kernel_enforce = true;
  p.event_types = {"openat"};
  auto added = pe.AddPolicy(p);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->enforcement_mode, "kernel");
  const loader::Map* enf = tm.mapForTest("trace_enforce_map");
  ASSERT_NE(enf, nullptr);
  TraceEnforceRuleBPF rule{};
  uint32_t openat = 3;
  ASSERT_TRUE(enf->Get(openat, rule).ok());
  EXPECT_EQ(rule.Action, 2u);
  EXPECT_EQ(rule.PolicyID, added->id);
  child.Release();
  int st = child.WaitExit(30);
  ASSERT_NE(st, -1) << "child not killed by the kernel rule";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : pe.GetEnforcementLog(0))
      if (e.mode == "kernel" && e.policy_id == added->id) return true;
    return false;
  }));
  auto log = pe.GetEnforcementLog(0);
  EXPECT_EQ(log.front().action, "kill");
  EXPECT_EQ(log.front().event.pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(log.front().policy_name, "kernel-kill");
  EXPECT_GE(pe.GetPolicy(added->id)->hit_count, 1u);
  ASSERT_TRUE(pe.DeletePolicy(added->id).ok());
  EXPECT_FALSE(enf->Get(openat, rule).ok());  // rule removed before the filter
  ClearFilter();
  EXPECT_TRUE(bystander.Alive());
}

TEST_F(TraceKernelTest, KillRefusals) {
  TraceManager& tm = Start();
  auto now_mono = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  };
  EXPECT_NE(tm.killPID(1, now_mono()).message().find("refuse to kill pid 1"), std::string::npos);
  EXPECT_NE(tm.killPID(getpid(), now_mono()).message().find("the agent itself"), std::string::npos);
  EXPECT_NE(tm.killPID(0, now_mono()).message().find("not a process id"), std::string::npos);
  EXPECT_NE(tm.killPID(-5, now_mono()).message().find("not a process id"), std::string::npos);
  EXPECT_NE(tm.killPID(int64_t{1} << 40, now_mono()).message().find("not a process id"), std::string::npos);

  // A process younger than the event: its pid was reused.
  uint64_t before = now_mono();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Child child([] { pause(); });
  ASSERT_GT(child.pid(), 0);
  auto e = tm.killPID(child.pid(), before);
  EXPECT_NE(e.message().find("started after its event"), std::string::npos) << e.message();
  EXPECT_TRUE(child.Alive());
  // An event after its start: killed.
  EXPECT_TRUE(tm.killPID(child.pid(), now_mono()).ok());
  int st = child.WaitExit(30);
  EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  // Gone: the exited message.
  EXPECT_EQ(tm.killPID(child.pid(), now_mono()).message(),
            "process " + std::to_string(child.pid()) + " already exited before kill");
}


// ---- the reader's steps on crafted samples (no kernel needed) ----

TEST(TraceBuffers, BoundsCategoriesDrainAndFilter) {
  TraceManager tm(TraceManagerConfig{"/nonexistent"}, [](std::string_view) {});
  EXPECT_TRUE(tm.DrainRecentTraceEvents(0).empty());
  EXPECT_TRUE(tm.Stop().ok());  // never started
  // 1,001 file events (chmod: file and security), then a mount (security
  // and container), then 4,000 clone events: 5,002 in all.
  for (uint32_t i = 0; i < 1001; i++) tm.processSample(Sample(11, 100000 + i));
  tm.processSample(Sample(16, 7));
  for (uint32_t i = 0; i < 4000; i++) tm.processSample(Sample(6, 200000 + i));
  tm.processSample(Sample(99, 8));  // unknown type: no category list
  auto all = tm.DrainRecentTraceEvents(0);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().pid, 100003u);  // the three oldest are gone
  EXPECT_EQ(all.back().pid, 8u);
  EXPECT_EQ(tm.DrainRecentTraceEvents(-1).size(), 5000u);
  auto three = tm.DrainRecentTraceEvents(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].pid, 200000u + 3998);
  EXPECT_EQ(three[2].pid, 8u);
  EXPECT_EQ(tm.DrainRecentTraceEvents(3)[0].pid, three[0].pid);  // nothing removed
  auto file = tm.FilterRecentEvents("file", 0, 0);
  ASSERT_EQ(file.size(), 1000u);
  EXPECT_EQ(file.front().pid, 100001u);  // the oldest file event left that list
  auto security = tm.FilterRecentEvents("security", 0, 0);
  ASSERT_EQ(security.size(), 1u);
  EXPECT_EQ(security[0].event_name, "mount");
  EXPECT_EQ(tm.FilterRecentEvents("process", 0, 0).size(), 1000u);
  EXPECT_TRUE(tm.FilterRecentEvents("network", 0, 0).empty());
  EXPECT_EQ(tm.FilterRecentEvents("container", 0, 0).size(), 5000u);  // not a list: all events
  EXPECT_EQ(tm.FilterRecentEvents("", 0, 2).back().pid, 8u);
  EXPECT_TRUE(tm.FilterRecentEvents("", 1, 0).empty());  // all severities are info
  tm.processSample(std::vector<uint8_t>(519));
  EXPECT_EQ(tm.Status().events_dropped, 1u);
  EXPECT_EQ(tm.Status().events_total, 5003u);
  TraceStats s = tm.GetStats();  // not running: lifetime total only
  EXPECT_EQ(s.total_events, 5003u);
  EXPECT_TRUE(s.by_category.empty());
  EXPECT_EQ(s.buffer_used, 0u);
}

TEST(TraceBuffers, DecisionsOnCraftedEvents) {
  Lines lines;
  TraceManager tm(TraceManagerConfig{"/nonexistent"}, lines.logger());
  PolicyEngine& pe = tm.policyEngine();
  EnforcementPolicy kill;
  kill.name = "kill-crafted";
  kill.enabled = true;
  kill.action = "kill";
  kill.match_comm = "crafted";
  uint32_t id = pe.AddPolicy(kill)->id;
  // pid 0: no signal, no line; the event still carries the kill.
  tm.processSample(Sample(3, 0));
  EXPECT_EQ(lines.CountPrefix("userspace kill"), 0);
  auto ev = tm.DrainRecentTraceEvents(1);
  EXPECT_EQ(ev[0].action, 2u);
  EXPECT_EQ(ev[0].action_name, "kill");
  EXPECT_EQ(ev[0].policy_id, id);
  // pid 1 and the agent itself: refused, logged, and the log entry fails.
  for (uint32_t pid : {1u, static_cast<uint32_t>(getpid())}) {
    tm.processSample(Sample(3, pid));
    auto log = pe.GetEnforcementLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].success) << pid;
    EXPECT_NE(log[0].failure_reason.find("refuse to kill pid " + std::to_string(pid)), std::string::npos);
    EXPECT_TRUE(lines.Has("userspace kill pid=" + std::to_string(pid) + " policy=" + std::to_string(id) +
                          " failed: " + log[0].failure_reason));
  }
  // A kernel action is recorded, never evaluated.
  size_t before = pe.GetEnforcementLog(0).size();
  tm.processSample(Sample(3, 1, "crafted", 1, id));
  auto log = pe.GetEnforcementLog(0);
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log[0].mode, "kernel");
  EXPECT_EQ(log[0].action, "alert");
  EXPECT_EQ(lines.CountPrefix("userspace kill pid=1 "), 1);
}

// ---- an agent in a pid namespace of its own ----

constexpr const char* kPidNsTargetEnv = "QUARN_TEST_PIDNS_TARGET";

// The inner half of PidNamespace.UserspaceKillsRefused: this test binary run
// again as the first process of a new pid namespace, with the host pid of a
// live process in kPidNsTargetEnv. Skipped in an ordinary run.
TEST(PidNamespace, InnerSide) {
  const char* target = std::getenv(kPidNsTargetEnv);
  if (!target) GTEST_SKIP() << "runs only inside PidNamespace.UserspaceKillsRefused";
  ASSERT_FALSE(InInitialPidNamespace());
  Lines lines;
  TraceManager tm(TraceManagerConfig{"/nonexistent"}, lines.logger());
  EnforcementPolicy kill;
  kill.name = "kill-crafted";
  kill.enabled = true;
  kill.action = "kill";
  kill.match_comm = "crafted";
  uint32_t id = tm.policyEngine().AddPolicy(kill)->id;
  const uint32_t pid = static_cast<uint32_t>(std::atoi(target));
  tm.processSample(Sample(3, pid));
  auto log = tm.policyEngine().GetEnforcementLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].success);
  const std::string why = "refuse to kill pid " + std::to_string(pid) +
                          ": the agent runs in a pid namespace of its own, where the kernel's pid may name "
                          "another process";
  EXPECT_EQ(log[0].failure_reason, why);
  EXPECT_TRUE(lines.Has("userspace kill pid=" + std::to_string(pid) + " policy=" + std::to_string(id) +
                        " failed: " + why));
}

// A kill decision for a host pid, made by an agent that runs in a pid
// namespace of its own (as in a container): refused with the reason, and
// the process that pid names on the host lives on.
TEST(PidNamespace, UserspaceKillsRefused) {
  EXPECT_TRUE(InInitialPidNamespace());
  if (std::getenv(kPidNsTargetEnv)) GTEST_SKIP() << "the inner run";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  Child target([] { pause(); });
  ASSERT_GT(target.pid(), 0);
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // Everything the children need is made before the fork: they only make
  // system calls.
  std::string filter = "--gtest_filter=PidNamespace.InnerSide";
  std::string env = std::string(kPidNsTargetEnv) + "=" + std::to_string(target.pid());
  std::vector<std::string> envs = {env};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kPidNsTargetEnv, std::strlen(kPidNsTargetEnv)) != 0) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, filter.data(), nullptr};
  pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(90);
    pid_t inner = fork();  // the first process of the new namespace
    if (inner < 0) _exit(91);
    if (inner == 0) {
      execve(exe, argv, envp.data());
      _exit(92);
    }
    int st = 0;
    while (waitpid(inner, &st, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 93);
  }
  int st = 0;
  while (waitpid(outer, &st, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the inner run failed (90-93: set-up)";
  EXPECT_TRUE(target.Alive());
}

}  // namespace
}  // namespace quarn::ebpf::trace
