// Request-forgery detector: a benign query string carrying three URLs, and an
// attack with an alternative address notation.
#include <benchmark/benchmark.h>

#include "internal/engine/ssrf/ssrf.h"

namespace {

using quarn::engine::AnalyzeSSRFSemantic;

// The URLs sit in next, ref and img, unescaped and with plain host names.
const char kBenign[] =
    "q=running+shoes&next=https://shop.example.com/cart?item=42&ref=https://www.example.org/landing"
    "&img=https://cdn.example.net/img/banner.png&lang=en";
// The first host is the loopback address as one hexadecimal number (0x7f is 127); the second URL
// is percent-encoded, with %3A%2F%2F for ://, and names a link-local address.
const char kAttack[] = "page=1&url=http://0x7f000001:6379/&redirect=http%3A%2F%2F169.254.169.254%2Flatest%2Fmeta-data";

void BM_SSRFBenignThreeURLs(benchmark::State& state) {
  // Set up before the loop, so this cost stays out of the timing.
  quarn::engine::InitSSRFTables();
  for (auto _ : state) {
    auto r = AnalyzeSSRFSemantic(kBenign, "", "", "payload", nullptr, nullptr);
    benchmark::DoNotOptimize(r);
    if (r.SoftHit) state.SkipWithError("benign text hit");
  }
}
BENCHMARK(BM_SSRFBenignThreeURLs);

void BM_SSRFAttack(benchmark::State& state) {
  quarn::engine::InitSSRFTables();
  for (auto _ : state) {
    auto r = AnalyzeSSRFSemantic(kAttack, "", "", "payload", nullptr, nullptr);
    benchmark::DoNotOptimize(r);
    // SoftHit alone does not satisfy this check; BlockHit has to be set.
    if (!r.BlockHit) state.SkipWithError("attack missed");
  }
}
BENCHMARK(BM_SSRFAttack);

}  // namespace

BENCHMARK_MAIN();
