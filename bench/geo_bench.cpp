// Country lookups through MaxMindLookup over the Country test database: ns per
// lookup for a mix of IPv4, IPv4-mapped and IPv6 addresses (hits and misses),
// from 1 and 8 threads sharing one lookup (shared lock, one open reader).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/geo/lookup.h"

namespace {

std::shared_ptr<quarn::geo::MaxMindLookup> Lookup() {
  static auto lookup = [] {
    auto r = quarn::geo::MaxMindLookup::Open(std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb");
    if (!r.ok()) std::abort();
    return r.value();
  }();
  return lookup;
}

const std::vector<std::string> kAddresses = {
    "81.2.69.160", "89.160.20.112", "202.196.224.1", "::ffff:81.2.69.160", "2a02:d180::1",
    "2001:218::1", "10.0.0.1",      "8.8.8.8",       "2001:db8::1",        "2001:220::1",
};

void BM_Country(benchmark::State& state) {
  auto lookup = Lookup();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto r = lookup->Country(kAddresses[i++ % kAddresses.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Country)->Threads(1)->Threads(8)->UseRealTime();

void BM_CountryIPv4Hit(benchmark::State& state) {
  auto lookup = Lookup();
  const std::string ip = "81.2.69.160";
  for (auto _ : state) {
    auto r = lookup->Country(ip);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CountryIPv4Hit)->Threads(1)->Threads(8)->UseRealTime();

void BM_CountryIPv6Hit(benchmark::State& state) {
  auto lookup = Lookup();
  const std::string ip = "2a02:d180::1";
  for (auto _ : state) {
    auto r = lookup->Country(ip);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CountryIPv6Hit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
