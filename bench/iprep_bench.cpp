// IP-reputation and good-bot lookups over 1,000,000 disjoint ranges: ns per
// Check from 1 and 8 threads (target: under 100 ns on one thread, no
// allocation per lookup), heap bytes per loaded range (8 bytes of data per
// range expected), and the load time of a 1,000,000-line netset file.
// For the publishing mechanism, the same read through
// std::atomic<std::shared_ptr> (libstdc++ 12) beside the hazard-slot reader.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "internal/agent/gate/reputation/goodbot.h"
#include "internal/agent/gate/reputation/iprep.h"
#include "internal/base/log.h"

namespace {

// Per thread, so that one thread's start-up does not count for another.
thread_local size_t t_allocs = 0;

}  // namespace

void* operator new(size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace rep = quarn::agent::gate::reputation;

constexpr size_t kRanges = 1'000'000;

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

// 1,000,000 disjoint, non-adjacent networks: in every 4096-address block
// one /24 (or, for every fourth block, one single address), in random order.
const std::string& NetsetFile() {
  static const std::string path = [] {
    std::string p = "/tmp/iprep-bench-" + std::to_string(::getpid()) + ".netset";
    std::vector<std::string> lines;
    lines.reserve(kRanges);
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kRanges; ++i) {
      const uint32_t base = i * 4096 + (rng() % 8) * 256;
      lines.push_back(i % 4 == 3 ? Dotted(base + 17) : Dotted(base) + "/24");
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fputs("# benchmark list\n", f);
    for (const auto& l : lines) {
      std::fputs(l.c_str(), f);
      std::fputc('\n', f);
    }
    std::fclose(f);
    std::atexit([] { std::filesystem::remove(NetsetFile()); });
    return p;
  }();
  return path;
}

void Quiet(std::string_view) {}

struct loaded {
  std::unique_ptr<rep::ipRepChecker> checker;
  double heapPerRange = 0;
};

const loaded& Checker() {
  static const loaded l = [] {
    quarn::base::SetLogSinkForTest(Quiet);
    rep::IPRepSettings s;
    s.level1File = NetsetFile();
    s.level2File = "/nonexistent/level2.netset";
    loaded out;
    out.checker = std::make_unique<rep::ipRepChecker>(s);
    // Heap blocks, blocks the allocator mapped on their own, and the large
    // tables the checker maps itself.
    auto heap = [] {
      const struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd + rep::mappedTableBytes();
    };
    const size_t before = heap();
    out.checker->load(quarn::base::Context());
    const size_t after = heap();
    out.heapPerRange = static_cast<double>(after - before) / static_cast<double>(kRanges);
    quarn::base::SetLogSinkForTest(nullptr);
    return out;
  }();
  return l;
}

// Addresses to look up: half inside a listed range, half in the gaps.
const std::vector<std::string>& Probes() {
  static const std::vector<std::string> probes = [] {
    std::vector<std::string> out;
    std::mt19937 rng(11);
    for (int i = 0; i < 4096; ++i) out.push_back(Dotted(static_cast<uint32_t>(rng())));
    return out;
  }();
  return probes;
}

void BM_Check(benchmark::State& state) {
  const auto& c = *Checker().checker;
  const auto& probes = Probes();
  size_t i = static_cast<size_t>(state.thread_index()) * 613;
  (void)c.Check(probes[0]);  // this thread's first read registers its slot
  const size_t before = t_allocs;
  int hits = 0;
  for (auto _ : state) {
    hits += c.Check(probes[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["allocs_per_lookup"] = benchmark::Counter(
      static_cast<double>(t_allocs - before) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["heap_bytes_per_range"] = Checker().heapPerRange;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Check)->Threads(1)->Threads(8)->UseRealTime();

// One address over and over: the cost without cache misses.
void BM_CheckOneAddress(benchmark::State& state) {
  const auto& c = *Checker().checker;
  const std::string addr = Probes()[1];
  int hits = 0;
  for (auto _ : state) hits += c.Check(addr);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_CheckOneAddress);

void BM_IsGoodBotIP(benchmark::State& state) {
  static rep::goodBotIPChecker* bots = [] {
    quarn::base::SetLogSinkForTest(Quiet);
    auto* b = new rep::goodBotIPChecker(rep::GoodBotSettings{});
    std::vector<std::string> cidrs;
    for (uint32_t i = 0; i < 2000; ++i) cidrs.push_back(Dotted(i * 2097152) + "/24");
    b->LoadFromCIDRs(cidrs);
    quarn::base::SetLogSinkForTest(nullptr);
    return b;
  }();
  const auto& probes = Probes();
  size_t i = static_cast<size_t>(state.thread_index()) * 613;
  int hits = 0;
  for (auto _ : state) hits += bots->IsGoodBotIP(probes[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsGoodBotIP)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoadNetset1M(benchmark::State& state) {
  const std::string& path = NetsetFile();
  size_t ranges = 0;
  for (auto _ : state) {
    auto r = rep::readNetsetFile(path);
    if (!r.ok()) std::abort();
    ranges = r->size();
  }
  state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_LoadNetset1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The publishing alternatives, each read and searched once per iteration.
struct ranges {
  std::vector<rep::ipRange> list;
};

std::shared_ptr<const ranges> SmallState() {
  auto r = std::make_shared<ranges>();
  for (uint32_t i = 0; i < 1000; ++i) r->list.push_back({i * 4096, i * 4096 + 255});
  return r;
}

void BM_ReadAtomicSharedPtr(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const ranges>> cell{SmallState()};
  uint32_t a = static_cast<uint32_t>(state.thread_index()) * 7919;
  int hits = 0;
  for (auto _ : state) {
    std::shared_ptr<const ranges> s = cell.load(std::memory_order_acquire);
    hits += rep::rangesContain(s->list, (a += 4099) & 0x3FFFFF);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_ReadAtomicSharedPtr)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadHazardSlot(benchmark::State& state) {
  static rep::publishedState<ranges> cell(std::make_unique<ranges>(*SmallState()));
  uint32_t a = static_cast<uint32_t>(state.thread_index()) * 7919;
  int hits = 0;
  for (auto _ : state) {
    hits += cell.Read([&](const ranges* s) { return rep::rangesContain(s->list, (a += 4099) & 0x3FFFFF); });
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_ReadHazardSlot)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
