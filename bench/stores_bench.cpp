// Rate store: Allow on one hot key and on many distinct keys, 1 to 8 threads;
// memory held by a million distinct keys before and after a sweep.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/ratelimit/memory_store.h"

namespace {

using quarn::ratelimit::MemoryStore;

MemoryStore& shared() {
  static MemoryStore s;
  return s;
}

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    v.reserve(100000);
    for (int i = 0; i < 100000; ++i) v.push_back("198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "#" + std::to_string(i));
    return v;
  }();
  return k;
}

void BM_AllowOneKey(benchmark::State& state) {
  MemoryStore& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(s.Allow("flood", "203.0.113.7", 1000000000, 60));
}
BENCHMARK(BM_AllowOneKey)->ThreadRange(1, 8)->UseRealTime();

void BM_AllowDistinctKeys(benchmark::State& state) {
  MemoryStore& s = shared();
  const auto& k = keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Allow("flood", k[i % k.size()], 1000000000, 60));
    ++i;
  }
}
BENCHMARK(BM_AllowDistinctKeys)->ThreadRange(1, 8)->UseRealTime();

size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Reports bytes per key held by 1,000,000 distinct flood keys, and what is
// left once their windows have ended and a sweep ran.
void BM_MemoryPerKey(benchmark::State& state) {
  for (auto _ : state) {
    auto clock = std::make_shared<quarn::base::FakeClock>();
    size_t before = heapInUse();
    auto store = std::make_unique<MemoryStore>(clock);
    // Keep the windows open while filling, so nothing is swept yet.
    for (int i = 0; i < 1000000; ++i) store->Allow("flood", "10.1." + std::to_string(i), 100, 3600);
    size_t filled = heapInUse();
    clock->Advance(std::chrono::hours(2));
    store->Sweep();
    malloc_trim(0);
    size_t swept = heapInUse();
    state.counters["bytes_per_key"] = static_cast<double>(filled - before) / 1e6;
    state.counters["bytes_after_sweep"] = static_cast<double>(swept > before ? swept - before : 0);
    state.counters["keys_after_sweep"] = static_cast<double>(store->Size());
  }
}
BENCHMARK(BM_MemoryPerKey)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
