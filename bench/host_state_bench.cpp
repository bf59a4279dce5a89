// Host desired state and host telemetry: a desired state of 10,000 blocked
// addresses and a /16 egress network applied to the real dataplane manager
// (kernel adds per second; needs root and a private namespace pair, skips
// otherwise), the expansion of a /16, and the encoding of the largest
// telemetry message (500 entries in every list) with its size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/v1/agent_control.pb.h"
#include "internal/agent/telemetry/desired_state.h"
#include "internal/agent/telemetry/host_stream.h"
#include "internal/base/log.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/nettest/nettest.h"

namespace {

using namespace quarn;
using namespace quarn::agent::telemetry;

// Holds the namespace pair and the running manager for the benchmark. An empty skip means the
// setup succeeded; otherwise it carries the reason, and members not reached by then stay null or
// empty, which the destructor allows for.
struct Kernel {
  std::unique_ptr<ebpf::nettest::VethPair> veth;
  std::shared_ptr<ebpf::Manager> manager;
  std::string pin, skip;
  base::Context ctx = base::Context::WithCancel();

  Kernel() {
    skip = ebpf::nettest::SkipReason();
    if (!skip.empty()) return;
    if (auto e = ebpf::nettest::PrepareKernel(); !e.ok()) {
      skip = e.message();
      return;
    }
    auto v = ebpf::nettest::VethPair::Create();
    if (!v.ok()) {
      skip = v.error().message();
      return;
    }
    veth = std::move(*v);
    // The manager is created and started after this, since the interface it attaches to is the
    // agent's end of the pair.
    veth->EnterAgent();
    pin = ebpf::nettest::NewPinDir();
    ebpf::ManagerConfig c;
    c.Interface = ebpf::nettest::VethPair::kAgentIf;
    c.XDPObjectPath = std::string(QUARN_BPF_OBJECT_DIR) + "/xdp_firewall.o";
    c.TCObjectPath = std::string(QUARN_BPF_OBJECT_DIR) + "/tc.o";
    c.PinPath = pin;
    manager = std::make_shared<ebpf::Manager>([](std::string_view) {}, c);
    // A failed start still leaves manager set, so the destructor calls Stop() on it as well.
    if (auto e = manager->Start(ctx); !e.ok()) skip = e.message();
  }
  ~Kernel() {
    // Teardown runs in reverse: the manager stops while its interface still exists, then the agent
    // side is left, the pair is destroyed, and the pin directory goes last.
    if (manager) manager->Stop();
    if (veth) veth->LeaveAgent();
    veth.reset();
    if (!pin.empty()) ebpf::nettest::RemovePinDir(pin);
  }
};

void BM_ApplyDesiredState(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the kernel setup is done once and torn down at exit.
  static Kernel k;
  if (!k.skip.empty()) {
    state.SkipWithError(("kernel: " + k.skip).c_str());
    return;
  }
  base::SetLogSinkForTest([](std::string_view) {});
  ebpfDesiredState s;
  // The list is optional and must be engaged before the loop can append to it.
  s.blocklist.emplace();
  for (int i = 0; i < 10'000; i++) {
    s.blocklist->push_back({"10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256), {}});
  }
  s.egress_blocklist = std::vector<DesiredListEntry>{{"198.18.0.0/16", {}}};
  HostTargets t{.dataplane = ManagerTables(k.manager)};
  int64_t adds = 0;
  for (auto _ : state) {
    applyEBPFState(t, s);
    // Counted from the list sizes, not read back from the kernel: 10,000 blocked addresses plus
    // the 65,536 in a /16 make 75,536 per iteration.
    adds += 10'000 + 65'536;
  }
  base::SetLogSinkForTest(nullptr);
  // A rate counter is divided by elapsed time, which UseRealTime() below makes wall-clock time.
  state.counters["kernel_adds_per_s"] = benchmark::Counter(static_cast<double>(adds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyDesiredState)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ExpandSlash16(benchmark::State& state) {
  for (auto _ : state) {
    auto v = expandIPStr("172.16.0.0/16");
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_ExpandSlash16)->Unit(benchmark::kMillisecond);

base::Json entry(int i) {
  return base::Json{{"timestamp", "2026-05-17T07:09:22.123456789Z"},
                    {"src_ip", "198.51.100." + std::to_string(i % 256)},
                    {"dst_ip", "192.0.2.1"},
                    {"src_port", 40000 + i},
                    {"dst_port", 443},
                    {"proto", "tcp"},
                    {"action", "drop"},
                    {"reason", "blocklist"},
                    {"pkt_len", 1500},
                    {"comm", "nginx"},
                    {"filename", "/usr/share/nginx/html/index.html"},
                    {"description", "openat /usr/share/nginx/html/index.html by nginx"}};
}

void BM_LargestTelemetryAck(benchmark::State& state) {
  PushPayload p;
  p.host_info = base::Json{{"hostname", "bench"}, {"agent_kind", "ebpf"}};
  p.metrics = base::Json{{"pps", 1000.5}};
  // The payload is filled to the limit before timing starts, so the loop measures only building
  // the message and serializing it into a fresh string.
  for (int i = 0; i < kPushListLimit; i++) {
    p.events.Add(entry(i));
    p.connections.Add(entry(i));
    p.bandwidth.Add(entry(i));
    p.trace_events.Add(entry(i));
    p.enforcement.Add(entry(i));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire;
    telemetryMessage(p).SerializeToString(&wire);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LargestTelemetryAck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
