// Decision drain throughput: records pushed into the decision queue reach a
// control plane on loopback over mutual TLS as WAFDecisionEvents.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "internal/agent/control/stream/stream.h"
#include "internal/base/log.h"
#include "internal/testsupport/controlplane/controlplane.h"

namespace {

namespace cp = quarn::testsupport::controlplane;
using namespace std::chrono_literals;

// Swallows log lines during the run, so that writing them doesn't count towards the drain time.
void quiet(std::string_view) {}

void BM_DrainToPlane(benchmark::State& state) {
  quarn::base::SetLogSinkForTest(quiet);
  auto plane = cp::ControlPlane::Start();
  if (!plane.ok()) {
    state.SkipWithError(plane.error().message().c_str());
    return;
  }
  // Atomic because the plane's callback adds to it while the benchmark thread reads it. The hello
  // and heartbeat messages aren't counted.
  std::atomic<int64_t> events{0};
  (*plane)->SetOnMessage([&](const cp::ReceivedMessage& m) {
    if (m.message.has_decision()) ++events;
  });
  // Declared before the link, which holds a pointer to it, so the queue is destroyed after the
  // link.
  quarn::agent::decision::Queue queue;
  quarn::agent::controlstream::ControlLink link(quarn::agent::controlstream::LinkHooks{
      .applyBundle = [](quarn::agent::bundle::Bundle) {},
      .hostInfoJSON = [] { return std::string("{}"); },
      .heartbeatInterval = 1h,
      .queue = &queue});
  const auto& pki = (*plane)->pki();
  if (!link.EnableAgentGRPCStream((*plane)->address(), "localhost", pki.client_cert, pki.client_key, pki.ca_cert,
                                  "agent-1", "")
           .ok()) {
    state.SkipWithError("enable failed");
    return;
  }
  auto run = quarn::base::Context::WithCancel();
  link.StartAgentGRPCStreamIfConfigured(run);
  (*plane)->WaitForMessages(2, 10s);  // hello and the first heartbeat
  std::this_thread::sleep_for(100ms);

  quarn::agent::decision::decisionRecord r;
  r.AppID = "shop";
  r.Host = "shop.example";
  r.Method = "GET";
  r.URI = "/products?id=42";
  r.RemoteIP = "203.0.113.7";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64)";
  r.Action = "allow";
  r.AnalyzeMethod = "semantic";
  r.Time = std::chrono::system_clock::now();
  int64_t pushed = 0;
  // A separate clock, because the loop's own time ends at the last push while the rate must
  // include delivery of what is still queued.
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Keep the queue fed without dropping: wait for room.
    while (queue.Size() >= quarn::agent::decision::Queue::kCapacity - 1) std::this_thread::yield();
    // This thread is the sole producer, so the room found by the wait above can't shrink before
    // the push.
    queue.Push(r);
    ++pushed;
  }
  (*plane)->WaitFor([&] { return events >= pushed - static_cast<int64_t>(queue.Dropped()); }, 60s);
  // Dropped records never arrive, so the wait above leaves them out: 200,000 pushed and 3 dropped
  // means waiting for 199,997. After 60 seconds it gives up and the rate uses what came.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["events_per_s"] = static_cast<double>(events.load()) / secs;
  state.counters["dropped"] = static_cast<double>(queue.Dropped());
  // Cancel comes before the wait so that the stream task is told to end; the plane stays up until
  // it has.
  run.Cancel();
  link.WaitStreamTask();
  (*plane)->Shutdown();
  quarn::base::SetLogSinkForTest(nullptr);
}
// The fixed count makes one long run, instead of the library repeating the whole connection set-up
// while it searches for a count.
BENCHMARK(BM_DrainToPlane)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
