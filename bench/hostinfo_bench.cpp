// Host facts after the first call: what every heartbeat pays (two reads of
// /proc/meminfo, /proc/loadavg, one statfs, one walk of the interfaces) plus
// the JSON encoding. Target: at most 200 µs per call.
#include <benchmark/benchmark.h>

#include "internal/agent/control/hostinfo.h"

namespace {

using quarn::agent::control::CollectHostInfo;
using quarn::agent::control::HostInfoJSON;

void BM_CollectHostInfoWithJSON(benchmark::State& state) {
  CollectHostInfo("waf");  // the static facts, once
  for (auto _ : state) {
    std::string json = HostInfoJSON(CollectHostInfo("waf"));
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_CollectHostInfoWithJSON)->Unit(benchmark::kMicrosecond);

void BM_HostInfoJSONOnly(benchmark::State& state) {
  auto info = CollectHostInfo("waf");
  for (auto _ : state) {
    std::string json = HostInfoJSON(info);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_HostInfoJSONOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
