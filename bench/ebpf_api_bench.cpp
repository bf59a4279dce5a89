// Host-API routers: one full event-stream tick (500 trace events, 200
// packet events, 500 enforcement-log entries) built and encoded for one
// client; the latency of GET /api/ebpf/status over loopback with 50 open
// streams beside it and without; and GET of a 1,000-entry blocklist from a
// real manager (root, private namespace pair; skips otherwise).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/api/handler.h"
#include "internal/agent/httpserver/server.h"
#include "internal/agent/runtime/listener.h"
#include "internal/ebpf/api/answer.h"
#include "internal/ebpf/api/dataplane_api.h"
#include "internal/ebpf/api/sse.h"
#include "internal/ebpf/nettest/nettest.h"
#include "internal/testsupport/loopback/loopback.h"

namespace {

using namespace quarn;
using namespace quarn::ebpf;
using Clock = std::chrono::steady_clock;

// A tracer that never started, holding 500 events and 500 log entries
// (kernel-enforced samples are logged as they are stored).
trace::TraceManager& FilledTracer() {
  // Built on the first call and never deleted, so the reference handed out stays valid until the
  // process exits.
  static trace::TraceManager* tm = [] {
    auto* t = new trace::TraceManager(trace::TraceManagerConfig{}, [](std::string_view) {});
    for (int i = 0; i < 500; ++i) {
      trace::RawTraceEvent r{};
      r.TimestampNs = 1000 + i;
      // Types cycle through 1 to 27 and severities through 0 to 4: i = 499 gives type 14 and
      // severity 4. PIDs and names differ for each event.
      r.EventType = 1 + i % 27;
      r.PID = 1000 + i;
      r.Severity = i % 5;
      r.Action = 1;
      r.PolicyID = 7;
      std::snprintf(r.Comm, sizeof r.Comm, "proc-%d", i);
      std::snprintf(r.Filename, sizeof r.Filename, "/usr/lib/x86_64-linux-gnu/lib%d.so", i);
      // The struct goes in as raw bytes over its full size, so the memory layout of RawTraceEvent
      // is the input format here.
      t->processSample({reinterpret_cast<const uint8_t*>(&r), sizeof r});
    }
    return t;
  }();
  return *tm;
}

// The tracer's sources with 200 packet events copied and encoded on every
// read, as the dataplane manager's ring gives them.
class BenchSources final : public api::SSESources {
 public:
  // Built with a null manager and the filled tracer. The trace, status, stats and enforcement
  // calls below are forwarded to it, while packet events, metrics, connections and bandwidth are
  // answered by this class.
  BenchSources() : trace_(api::managerSources(nullptr, &FilledTracer())) {
    for (int i = 0; i < 200; ++i) {
      Event e;
      e.timestamp = std::chrono::system_clock::now();
      e.src_ip = "198.51.100." + std::to_string(i % 250);
      e.dst_ip = "192.0.2.1";
      e.src_port = static_cast<uint16_t>(40000 + i);
      e.dst_port = 443;
      e.proto = "TCP";
      e.action = "drop";
      e.reason = "blocklist";
      e.tcp_flags = "SYN";
      e.pkt_len = 60;
      events_.push_back(e);
    }
  }
  bool hasDataplane() const override { return true; }
  bool hasTrace() const override { return true; }
  base::Json status() override { return trace_->status(); }
  std::optional<base::Json> metrics() override { return base::Json{{"pps", 1.5}}; }
  std::optional<base::Json> events() override {
    // The copy is deliberate: it puts the cost of taking a snapshot of the ring into each tick.
    // Encoding events_ directly would make the tick look cheaper.
    std::vector<Event> copy = events_;
    return api::countedList("events", copy);
  }
  std::optional<base::Json> connections() override { return api::countedList("connections", std::vector<Connection>{}); }
  std::optional<base::Json> bandwidth() override { return api::countedList("entries", std::vector<BandwidthEntry>{}); }
  std::optional<base::Json> traceEvents() override { return trace_->traceEvents(); }
  base::Json stats() override { return trace_->stats(); }
  std::optional<base::Json> enforcement() override { return trace_->enforcement(); }
  // Text counterpart of events(): appends the encoded list to the caller's buffer instead of
  // returning a Json value, and maps a false result to kFailed.
  Text appendEvents(std::string& out) override {
    std::vector<Event> copy = events_;
    return api::appendCountedListText(out, "events", copy) ? Text::kWritten : Text::kFailed;
  }
  Text appendTraceEvents(std::string& out) override { return trace_->appendTraceEvents(out); }
  Text appendEnforcement(std::string& out) override { return trace_->appendEnforcement(out); }

 private:
  std::shared_ptr<api::SSESources> trace_;
  std::vector<Event> events_;
};

void BM_SSEFullTick(benchmark::State& state) {
  BenchSources src;
  // Made once, outside the loop, so its construction is not timed and every Tick runs on the same
  // object.
  api::SSEFrames frames(api::kDataplaneChannels | api::kTraceChannels | api::kStatus, src);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string t = frames.Tick();
    bytes = t.size();
    benchmark::DoNotOptimize(t.data());
  }
  state.counters["tick_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SSEFullTick)->Unit(benchmark::kMillisecond);

// ---- over loopback ----

// A blocking loopback connection with Nagle off; -1 when refused.
int Connect(uint16_t port) { return quarn::testsupport::loopback::ConnectTCP(port); }

// One keep-alive GET; false when no whole answer came.
bool RoundTrip(int fd, const std::string& req, std::string& buf) {
  // A short send counts as failure; the requests are tiny, so there is no loop for the remainder.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  char tmp[65536];
  for (;;) {
    size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      // The length counts only when it stands before the blank line, so the same text inside a
      // body is ignored. With the blank line at 100 and a length of 50, the answer is whole at 154
      // bytes. An answer without the header never completes and ends in false, on close or
      // timeout.
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) {
        size_t n = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= head + 4 + n) return true;
      }
    }
    // The ten seconds apply to each wait for more bytes, not to the whole answer.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t r = ::read(fd, tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
}

// Runs the agent's HTTP server on a loopback port for as long as the object lives. port stays 0
// when listening failed, and ServeAsync is then never called. The destructor body runs before the
// members are destroyed, so Shutdown comes before the listener goes away.
struct Served {
  std::unique_ptr<agent::httpserver::Server> server;
  agent::runtime::Listener ln;
  uint16_t port = 0;
  explicit Served(agent::api::Routers routers) {
    agent::api::HandlerParams hp;
    hp.routers = std::move(routers);
    server = std::make_unique<agent::httpserver::Server>(agent::api::agentServerSettings(hp.failOpen),
                                                         agent::api::agentHandler(std::move(hp)));
    auto l = agent::runtime::ListenTCPPlain("127.0.0.1:0");
    if (!l.ok()) return;
    ln = std::move(l.value());
    port = static_cast<uint16_t>(std::stoi(ln.Addr().substr(ln.Addr().rfind(':') + 1)));
    server->ServeAsync(ln.fd(), [](base::Error) {});
  }
  ~Served() { (void)server->Shutdown(std::chrono::seconds(10)); }
};

// Latency of the status route; range(0) open streams read by a drain
// thread each (the streams tick every second with the full tick above).
void BM_StatusWithStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  // Above the default cap: the figure is the status route beside that many.
  api::SSEOptions opt;
  // One more than the streams opened, so 50 streams run under a cap of 51.
  opt.maxStreams = streams + 1;
  auto sse = std::make_shared<api::SSEHandler>(std::make_shared<BenchSources>(), opt);
  agent::api::Routers r;
  r.sse = sse;
  r.dataplane = std::make_shared<api::APIHandler>(nullptr);
  Served s(std::move(r));
  if (s.port == 0) return state.SkipWithError("listen");
  std::vector<int> fds;
  std::vector<std::thread> drains;
  for (int i = 0; i < streams; ++i) {
    int fd = Connect(s.port);
    if (fd < 0) return state.SkipWithError("connect");
    std::string req = "GET /api/ebpf/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
    // Reads and discards until the connection ends or fails. Without a reader the socket buffers
    // would fill up and the server could no longer write its ticks.
    drains.emplace_back([fd] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  int fd = Connect(s.port);
  const std::string req = "GET /api/ebpf/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  std::vector<double> us;
  for (auto _ : state) {
    // Each round trip is timed separately because percentiles need the single values, which the
    // library's mean does not give. The clock is read before the push_back, so a growing vector
    // does not count in the sample.
    auto t0 = Clock::now();
    if (!RoundTrip(fd, req, buf)) {
      state.SkipWithError("status round trip");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  // Empty when the very first round trip failed. With 20,000 samples the sorted indexes are 10,000
  // for p50 and 19,800 for p99.
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  (void)s.server->Shutdown(std::chrono::seconds(10));
  // shutdown makes a read blocked in a drain thread return, so the joins can finish. The
  // descriptors are closed only after that: closing earlier could let a number be reused while a
  // thread still reads from it.
  for (int f : fds) ::shutdown(f, SHUT_RDWR);
  for (auto& t : drains) t.join();
  for (int f : fds) ::close(f);
  sse->Stop();
}
// Arg(0) is the baseline to compare with 50 streams. The fixed iteration count gives both runs
// equally many samples, and real time is used because the wait for the answer costs this thread no
// CPU.
BENCHMARK(BM_StatusWithStreams)->Arg(0)->Arg(50)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// GET /api/ebpf/blocklist over loopback with 1,000 entries in the kernel map.
void BM_BlocklistGet1000(benchmark::State& state) {
  // An empty string means the benchmark can run; PrepareKernel is tried only then, and its error
  // becomes the skip reason.
  std::string skip = nettest::SkipReason();
  if (skip.empty())
    if (auto e = nettest::PrepareKernel(); !e.ok()) skip = e.message();
  if (!skip.empty()) return state.SkipWithError(skip.c_str());
  auto v = nettest::VethPair::Create();
  if (!v.ok()) return state.SkipWithError(v.error().message().c_str());
  auto veth = std::move(*v);
  veth->EnterAgent();
  std::string pin = nettest::NewPinDir();
  {
    // The enclosing block makes the manager's destructor run before LeaveAgent, the removal of the
    // pair and the deletion of the pin directory below, all of which it may still depend on while
    // alive.
    ManagerConfig c;
    c.Interface = nettest::VethPair::kAgentIf;
    c.XDPObjectPath = std::string(QUARN_BPF_OBJECT_DIR) + "/xdp_firewall.o";
    c.TCObjectPath = std::string(QUARN_BPF_OBJECT_DIR) + "/tc.o";
    c.PinPath = pin;
    Manager m([](std::string_view) {}, c);
    // A failed start is reported without returning, so the teardown after the block still runs.
    if (auto e = m.Start(base::Context()); !e.ok()) {
      state.SkipWithError(e.message().c_str());
    } else {
      for (int i = 0; i < 1000; ++i)
        (void)m.AddToBlocklist("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1", 0);
      agent::api::Routers r;
      // The handler keeps a plain pointer to m. The server is declared after m and is therefore
      // shut down and destroyed before it.
      r.dataplane = std::make_shared<api::APIHandler>(&m);
      Served s(std::move(r));
      int fd = Connect(s.port);
      const std::string req = "GET /api/ebpf/blocklist HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      std::string buf;
      for (auto _ : state)
        if (!RoundTrip(fd, req, buf)) {
          state.SkipWithError("blocklist round trip");
          break;
        }
      // Size of the last answer read, with its status line and headers as well as the body.
      state.counters["answer_bytes"] = static_cast<double>(buf.size());
      ::close(fd);
    }
  }
  veth->LeaveAgent();
  veth.reset();
  nettest::RemovePinDir(pin);
}
BENCHMARK(BM_BlocklistGet1000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
