// Decision queue: the cost of a push from request threads, with the drain
// keeping up and with the drain stalled (the queue full, every push dropped).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/agent/decision/queue.h"

namespace {

using quarn::agent::decision::decisionRecord;
using quarn::agent::decision::Queue;

decisionRecord sample() {
  decisionRecord r;
  r.AppID = "shop";
  r.Host = "shop.example";
  r.Method = "GET";
  r.URI = "/products?id=42&sort=price";
  r.RemoteIP = "203.0.113.7";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
  r.Action = "allow";
  r.AnalyzeMethod = "semantic";
  return r;
}

// Shared by all threads of a run, but set and freed by thread 0 alone. That works because the
// benchmark loop is a barrier: no thread enters it until all have arrived, and none leaves before
// all have finished, so Push sees neither an unset nor a deleted queue.
Queue* draining = nullptr;
std::atomic<bool> stopDrain{false};
std::thread drainer;

void BM_PushDraining(benchmark::State& state) {
  if (state.thread_index() == 0) {
    draining = new Queue();
    stopDrain = false;
    drainer = std::thread([] {
      while (!stopDrain) draining->Pop(std::chrono::milliseconds(5));
    });
  }
  decisionRecord r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(draining->Push(r));
  if (state.thread_index() == 0) {
    // The order matters: the flag ends the drainer's loop, the join waits out its last Pop, and
    // only then is the counter read and the queue deleted.
    stopDrain = true;
    drainer.join();
    state.counters["dropped"] = static_cast<double>(draining->Dropped());
    delete draining;
  }
}
BENCHMARK(BM_PushDraining)->Threads(1)->Threads(8)->UseRealTime();

Queue* stalled = nullptr;

void BM_PushStalled(benchmark::State& state) {
  if (state.thread_index() == 0) {
    stalled = new Queue();
    // No thread pops from this queue, so after kCapacity pushes the timed ones find it full.
    for (size_t i = 0; i < Queue::kCapacity; ++i) stalled->Push(sample());
  }
  decisionRecord r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(stalled->Push(r));
  if (state.thread_index() == 0) delete stalled;
}
BENCHMARK(BM_PushStalled)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
