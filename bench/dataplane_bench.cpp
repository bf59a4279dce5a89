// Host dataplane: XDP cost per packet by test run (anchored on a bare
// XDP_PASS program), perf-event parsing, the perf reader's sustained rate
// without lost samples, and ListConnections(2000).
//
// The XDP figures are the kernel's own average over 10^6 test runs. Each
// benchmark takes five figures, each on another CPU: the thread is pinned to
// that CPU and warms the program up there with a few untimed runs (caches,
// trie nodes, the hash buckets it touches) before the timed ones, so that a
// figure never mixes two CPUs' caches. ns_per_packet is their median, with
// ns_best and ns_worst beside it. On a shared machine one CPU can run a
// whole figure 1.3-1.4x slower than another (its host core busy with other
// work: the bare program slows alike); the median over CPUs is the figure
// to quote and the spread says how loaded the machine was.
//
// Needs root (BPF, a private namespace pair with a veth); skips otherwise.
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <sched.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/loader/loader.h"
#include "internal/ebpf/nettest/nettest.h"

namespace {

using namespace quarn::ebpf;
using std::chrono::steady_clock;

std::string Obj(const char* n) { return std::string(QUARN_BPF_OBJECT_DIR) + "/" + n; }

// Ethernet + IPv4 + TCP frame.
std::vector<uint8_t> Frame(const char* src, uint16_t sport, uint8_t flags) {
  std::vector<uint8_t> f(14 + 20 + 20 + 64, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[14 + 8] = 64;
  f[14 + 9] = 6;
  uint16_t tot = htons(20 + 20 + 64);
  std::memcpy(&f[16], &tot, 2);
  inet_pton(AF_INET, src, &f[14 + 12]);
  inet_pton(AF_INET, "192.0.2.1", &f[14 + 16]);
  uint16_t sp = htons(sport), dp = htons(443);
  std::memcpy(&f[34], &sp, 2);
  std::memcpy(&f[36], &dp, 2);
  f[34 + 12] = 5 << 4;
  f[34 + 13] = flags;
  return f;
}

// Average ns per run over repeat runs (the kernel's own measure).
double RunNs(int fd, const std::vector<uint8_t>& frame, unsigned repeat, int* retval = nullptr) {
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_size_in = static_cast<__u32>(frame.size()),
              .repeat = static_cast<int>(repeat));
  if (bpf_prog_test_run_opts(fd, &opts) != 0) return -1;
  if (retval) *retval = static_cast<int>(opts.retval);
  return opts.duration;
}

// Moves the calling thread from CPU to CPU of the ones it may use (Next),
// starting with the one it runs on; gives it back its old CPU set when
// destroyed (threads started meanwhile keep theirs).
class CPURotation {
 public:
  CPURotation() {
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof(old_), &old_) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &old_)) cpus_.push_back(c);
    auto here = std::find(cpus_.begin(), cpus_.end(), sched_getcpu());
    if (here != cpus_.end()) std::rotate(cpus_.begin(), here, cpus_.end());
  }
  ~CPURotation() {
    if (moved_) sched_setaffinity(0, sizeof(old_), &old_);
  }
  CPURotation(const CPURotation&) = delete;
  CPURotation& operator=(const CPURotation&) = delete;

  // Pins the thread to the next CPU in turn.
  void Next() {
    if (cpus_.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus_[next_++ % cpus_.size()], &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) moved_ = true;
  }

 private:
  cpu_set_t old_;
  std::vector<int> cpus_;
  size_t next_ = 0;
  bool moved_ = false;
};

constexpr unsigned kRepeat = 1000000;  // test runs per figure
constexpr unsigned kWarmUp = 20000;    // at most, untimed runs before each figure
constexpr int kFigures = 5;            // figures per benchmark (its iterations)

// One figure per benchmark iteration, each on the next CPU: frame through
// fd repeat times after a warm-up there. Sets ns_per_packet (median),
// ns_best and ns_worst; the program's verdict of the last run goes to
// *retval.
void MeasureXDP(benchmark::State& state, int fd, const std::vector<uint8_t>& frame, unsigned repeat,
                int* retval = nullptr) {
  CPURotation cpus;
  std::vector<double> ns;
  for (auto _ : state) {
    state.PauseTiming();
    cpus.Next();
    RunNs(fd, frame, std::min(repeat / 10, kWarmUp));
    state.ResumeTiming();
    ns.push_back(RunNs(fd, frame, repeat, retval));
  }
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["ns_per_packet"] = ns[ns.size() / 2];
  state.counters["ns_best"] = ns.front();
  state.counters["ns_worst"] = ns.back();
}

struct Env {
  std::unique_ptr<nettest::VethPair> veth;
  std::unique_ptr<Manager> manager;
  std::string pin;
  std::mutex logMu;
  uint64_t lost = 0;
  std::string skip;

  Env() {
    skip = nettest::SkipReason();
    if (!skip.empty()) return;
    if (auto e = nettest::PrepareKernel(); !e.ok()) {
      skip = e.message();
      return;
    }
    auto v = nettest::VethPair::Create();
    if (!v.ok()) {
      skip = v.error().message();
      return;
    }
    veth = std::move(*v);
    veth->EnterAgent();
    pin = nettest::NewPinDir();
  }
  ~Env() {
    manager.reset();
    if (veth) veth->LeaveAgent();
    veth.reset();
    if (!pin.empty()) nettest::RemovePinDir(pin);
  }

  Manager* Start(int chan = 0) {
    manager.reset();
    ManagerConfig c;
    c.Interface = nettest::VethPair::kAgentIf;
    c.XDPObjectPath = Obj("xdp_firewall.o");
    c.TCObjectPath = Obj("tc.o");
    c.PinPath = pin;
    c.EventChanSize = chan;
    manager = std::make_unique<Manager>(
        [this](std::string_view l) {
          unsigned long long n = 0;
          if (std::sscanf(std::string(l).c_str(), "perf lost %llu samples", &n) == 1) {
            std::lock_guard<std::mutex> g(logMu);
            lost += n;
          }
        },
        c);
    if (auto e = manager->Start(quarn::base::Context()); !e.ok()) {
      skip = e.message();
      manager.reset();
    }
    return manager.get();
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

// Every check on: enforce mode, geo, port policies (allow default), port
// scan, rate limits far above the test's rate, conntrack.
void AllChecksOn(Manager& m) {
  GlobalConfigAPI g{true, false, false, true, true, true, true, true, 0};
  m.UpdateGlobalConfig(g);
  m.UpdateRateConfig({1000, 4000000000u, 4000000000u, 4000000000u, 0, 0, true});
  m.UpdatePortScanConfig({true, 1000, 1000, true});
  m.UpdatePortPolicyConfig({true, "allow", "allow"});
  m.AddPortPolicy({443, "tcp", "ingress", "allow", 0, 0, "", ""});
  m.BlockCountry("ZZ");
  uint8_t net[4] = {198, 51, 100, 0}, mask[4] = {255, 255, 255, 0};
  m.LoadGeoCIDR(net, mask);
}

// A started manager with every check on, or null after SkipWithError.
Manager* StartAllChecks(benchmark::State& state) {
  auto& e = env();
  if (!e.skip.empty()) {
    state.SkipWithError(e.skip.c_str());
    return nullptr;
  }
  Manager* m = e.Start();
  if (!m) {
    state.SkipWithError(e.skip.c_str());
    return nullptr;
  }
  AllChecksOn(*m);
  return m;
}

void BM_XDPBarePass(benchmark::State& state) {
  auto& e = env();
  if (!e.skip.empty()) return state.SkipWithError(e.skip.c_str());
  auto coll = loader::Collection::Open(
      [] {
        std::ifstream in(Obj("xdp_pass.o"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }(),
      "xdp_pass");
  if (!coll.ok() || !(*coll)->Load().ok()) return state.SkipWithError("load xdp_pass.o");
  int fd = (*coll)->ProgramFd("quarn_xdp_pass");
  MeasureXDP(state, fd, Frame("192.0.2.2", 40000, 0x10), kRepeat);
}
BENCHMARK(BM_XDPBarePass)->Iterations(kFigures)->Unit(benchmark::kMillisecond);

void BM_XDPEstablishedAllChecks(benchmark::State& state) {
  Manager* m = StartAllChecks(state);
  if (!m) return;
  int fd = m->ProgramFd("quarn_xdp_firewall");
  auto f = Frame("192.0.2.2", 40000, 0x10);
  RunNs(fd, Frame("192.0.2.2", 40000, 0x02), 1);  // the SYN that opened it
  int rv = 0;
  MeasureXDP(state, fd, f, kRepeat, &rv);
  if (rv != 2) state.SkipWithError("benign packet was not passed");
}
BENCHMARK(BM_XDPEstablishedAllChecks)->Iterations(kFigures)->Unit(benchmark::kMillisecond);

// The same packet with the lists filled: 1,000 other blocked sources, one
// other allowed source and 1,000 geo entries of other sources, so that the
// allow list, block list and geo entry lookups all run.
void BM_XDPEstablishedAllChecksListsFilled(benchmark::State& state) {
  Manager* m = StartAllChecks(state);
  if (!m) return;
  for (int i = 0; i < 1000; i++) {
    std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    m->AddToBlocklist(ip, 0);
    uint8_t a[4] = {10, 2, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)};
    m->LoadGeoIPEntry(a, "ZZ");
  }
  m->AddToAllowlist("10.3.0.1", 0);
  int fd = m->ProgramFd("quarn_xdp_firewall");
  auto f = Frame("192.0.2.2", 40000, 0x10);
  RunNs(fd, Frame("192.0.2.2", 40000, 0x02), 1);
  int rv = 0;
  MeasureXDP(state, fd, f, kRepeat, &rv);
  if (rv != 2) state.SkipWithError("benign packet was not passed");
}
BENCHMARK(BM_XDPEstablishedAllChecksListsFilled)->Iterations(kFigures)->Unit(benchmark::kMillisecond);

// One test run per system call, as a caller that sends packets one at a
// time sees it: the wall time per call (CPU time per iteration) against the
// kernel's own figure for the program run inside it (ns_per_packet). The
// difference is the system call and the test-run set-up, which the 10^6
// repeats of the benchmarks above spread over a million runs.
void BM_XDPEstablishedOneRunPerCall(benchmark::State& state) {
  Manager* m = StartAllChecks(state);
  if (!m) return;
  int fd = m->ProgramFd("quarn_xdp_firewall");
  auto f = Frame("192.0.2.2", 40000, 0x10);
  RunNs(fd, Frame("192.0.2.2", 40000, 0x02), 1);
  double kernel_ns = 0;
  for (auto _ : state) kernel_ns += RunNs(fd, f, 1);
  state.counters["ns_per_packet"] = kernel_ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_XDPEstablishedOneRunPerCall)->Iterations(100000)->Unit(benchmark::kNanosecond);

// The same packet with one check turned off (0 none, 1 geo, 2 port policy,
// 3 rate, 4 conntrack, 5 all of them): where the cost goes.
void BM_XDPEstablishedWithout(benchmark::State& state) {
  Manager* m = StartAllChecks(state);
  if (!m) return;
  int off = static_cast<int>(state.range(0));
  GlobalConfigAPI g{true, false, false, true, off != 4 && off != 5, true, off != 3 && off != 5,
                    off != 1 && off != 5, 0};
  m->UpdateGlobalConfig(g);
  if (off == 2 || off == 5) m->UpdatePortPolicyConfig({false, "allow", "allow"});
  int fd = m->ProgramFd("quarn_xdp_firewall");
  MeasureXDP(state, fd, Frame("192.0.2.2", 40000, 0x10), kRepeat);
}
BENCHMARK(BM_XDPEstablishedWithout)->DenseRange(0, 5)->Iterations(kFigures)->Unit(benchmark::kMillisecond);

void BM_XDPBlocklistDrop(benchmark::State& state) {
  Manager* m = StartAllChecks(state);
  if (!m) return;
  bool log = state.range(0) != 0;
  GlobalConfigAPI g{true, false, false, log, true, true, true, true, 0};
  m->UpdateGlobalConfig(g);
  m->AddToBlocklist("203.0.113.50", 0);
  int fd = m->ProgramFd("quarn_xdp_firewall");
  auto f = Frame("203.0.113.50", 40000, 0x10);
  int rv = 0;
  unsigned repeat = log ? 5000 : kRepeat;  // with events: what the perf buffer holds
  MeasureXDP(state, fd, f, repeat, &rv);
  if (rv != 1) state.SkipWithError("blocklisted packet was not dropped");
  state.SetLabel(log ? "with event" : "no event");
}
BENCHMARK(BM_XDPBlocklistDrop)->Arg(0)->Arg(1)->Iterations(kFigures)->Unit(benchmark::kMillisecond);

void BM_ParsePerfEventToEvent(benchmark::State& state) {
  PerfEventData d{};
  d.Timestamp = 123456789;
  d.Src.Family = 2;
  d.Src.Addr[0] = 192;
  d.Dst.Family = 2;
  d.Dst.Addr[0] = 10;
  d.Proto = 6;
  d.Action = 1;
  d.Reason = 1;
  d.TCPFlags = 0x12;
  uint8_t raw[64];
  std::memcpy(raw, &d, 64);
  for (auto _ : state) {
    auto p = ParsePerfEvent(raw);
    Event ev = ToEvent(*p);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePerfEventToEvent);

// Events fed at a steady 250,000 per second for one second through the
// XDP program (chunks of test runs), read by the manager's perf task with
// the default 128-page buffers. Counters: events/s handled, lost samples.
void BM_PerfReaderSustained(benchmark::State& state) {
  auto& e = env();
  if (!e.skip.empty()) return state.SkipWithError(e.skip.c_str());
  const int rate = static_cast<int>(state.range(0));
  Manager* m = e.Start(1 << 22);
  if (!m) return state.SkipWithError(e.skip.c_str());
  GlobalConfigAPI g{true, false, false, true, false, false, false, false, 0};
  m->UpdateGlobalConfig(g);
  m->AddToBlocklist("0.0.0.0/0", 0);
  int fd = m->ProgramFd("quarn_xdp_firewall");
  auto f = Frame("203.0.113.60", 40000, 0x10);
  const unsigned chunk = 1000;
  double handled_rate = 0;
  uint64_t total = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> l(e.logMu);
      e.lost = 0;
    }
    while (m->TryNextEvent()) {
    }
    const int chunks = rate / static_cast<int>(chunk);
    auto start = steady_clock::now();
    uint64_t seen = 0;
    for (int i = 0; i < chunks; i++) {
      auto due = start + std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / chunks);
      std::this_thread::sleep_until(due);
      RunNs(fd, f, chunk);
      while (m->TryNextEvent()) seen++;
    }
    uint64_t want = static_cast<uint64_t>(chunks) * chunk;
    auto limit = steady_clock::now() + std::chrono::seconds(10);
    while (seen < want && steady_clock::now() < limit) {
      if (m->TryNextEvent()) {
        seen++;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    double secs = std::chrono::duration<double>(steady_clock::now() - start).count();
    handled_rate = static_cast<double>(seen) / secs;
    total = seen;
  }
  std::lock_guard<std::mutex> l(e.logMu);
  state.counters["events_per_s"] = handled_rate;
  state.counters["events"] = static_cast<double>(total);
  state.counters["lost"] = static_cast<double>(e.lost);
}
BENCHMARK(BM_PerfReaderSustained)->Arg(250000)->Arg(500000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListConnections2000(benchmark::State& state) {
  auto& e = env();
  if (!e.skip.empty()) return state.SkipWithError(e.skip.c_str());
  Manager* m = e.Start();
  if (!m) return state.SkipWithError(e.skip.c_str());
  int fd = m->ProgramFd("quarn_xdp_firewall");
  for (int i = 0; i < 2000; i++) RunNs(fd, Frame("192.0.2.2", static_cast<uint16_t>(10000 + i), 0x10), 1);
  size_t n = 0;
  for (auto _ : state) {
    auto l = m->ListConnections(2000);
    n = l.items.size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_ListConnections2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Namespaces and mounts must be set up before any thread starts.
  env();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &env();
  return 0;
}
