// Security-data fetcher against a loopback server: a 200 MB (inflated) gzip
// database streamed through download, inflation and the atomic file write
// (target: at least 150 MB/s, peak RSS growth under 16 MiB), and the v4.9.0
// rule-set archive downloaded, unpacked and swapped in (target: under 2 s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/temp_dir.h"
#include "internal/setup/fetcher.h"
#include "internal/setup/testarchive_test.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace {

namespace fs = std::filesystem;
using quarn::testsupport::httpstub::Conn;
using quarn::testsupport::httpstub::Request;
using quarn::testsupport::httpstub::Server;

// Finds the line that starts with key and parses the number after it: strtol skips the padding and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120. Returns 0 when no line matches.
long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

// Streams a prepared body in 256 KiB writes, without a copy per request.
quarn::testsupport::httpstub::Handler serve(const std::string* body) {
  // Captures only the pointer, so the body must outlive the server. Both benchmarks declare the
  // body before the Server, which is therefore destroyed first.
  return [body](const Request& req, Conn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                 "\r\nConnection: close\r\n\r\n")) {
      return;
    }
    if (req.method == "HEAD") return;
    // substr clamps the last piece to what is left. A failed Write ends the answer early.
    for (size_t at = 0; at < body->size(); at += 256 * 1024) {
      if (!c.Write(std::string_view(*body).substr(at, 256 * 1024))) return;
    }
  };
}

// Both URLs point at the loopback server, whichever data set the caller selects.
quarn::setup::FetchConfig config(const Server& srv, const fs::path& dir, std::vector<std::string> only) {
  quarn::setup::FetchConfig c;
  c.Dir = dir.string();
  c.Force = true;
  c.Only = std::move(only);
  c.Log = [](const std::string&) {};
  c.URLs.dbip = srv.URL("/dbip.mmdb.gz");
  c.URLs.crs = srv.URL("/crs.tar.gz");
  return c;
}

void BM_GunzipDatabase200MB(benchmark::State& state) {
  constexpr size_t kSize = 200u << 20;
  // Database-like content: records of varying bytes, compressing about 4:1.
  std::string plain(kSize, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < kSize; i++) {
    // Unsigned wraparound is well defined and the seed is fixed, so every run produces the same
    // bytes.
    x = x * 1103515245u + 12345u;
    // In each 64 bytes the first 40 are letters from a repeating run of 23, which compress well,
    // and the last 24 are the generator's top byte, which hardly compress. Position 64, for
    // example, gives 's', as 64 % 23 is 18.
    plain[i] = static_cast<char>((i % 64) < 40 ? 'a' + (i % 23) : (x >> 24));
  }
  const std::string gz = quarn::setup::testing::Gzip(plain);
  // clear alone would keep the 200 MB allocated; shrink_to_fit asks for it to be released before
  // memory is measured.
  plain.clear();
  plain.shrink_to_fit();
  Server srv;
  srv.Set("/dbip.mmdb.gz", serve(&gz));
  const quarn::bench::TempDir dir("fetcher-bench");
  auto cfg = config(srv, dir.path(), {"geoip-country"});
  long growthKB = 0;
  for (auto _ : state) {
    const long before = statusKB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    auto r = quarn::setup::FetchAll(quarn::base::Context(), cfg);
    // Peak during the fetch minus the resident size just before it; the largest of the passes is
    // kept.
    growthKB = std::max(growthKB, statusKB("VmHWM:") - before);
    // The size check makes a truncated database fail the benchmark instead of passing as a fast
    // run.
    if (r.size() != 1 || !r[0].Err.ok() || r[0].Size != static_cast<int64_t>(kSize)) {
      state.SkipWithError(r.empty() ? "no result" : r[0].Err.message().c_str());
      return;
    }
  }
  // Counts inflated bytes, so the reported rate is that of the output and not of the compressed
  // download.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["compressed_MB"] = static_cast<double>(gz.size()) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growthKB) / 1024;
}
BENCHMARK(BM_GunzipDatabase200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnpackRuleSet(benchmark::State& state) {
  quarn::setup::testing::TarBuilder tb;
  tb.Dir("coreruleset-4.9.0/");
  const int64_t bytes = tb.Tree(fs::path(QUARN_SHARED_DIR) / "crs" / "v4.9.0", "coreruleset-4.9.0/");
  const std::string archive = tb.Finish();
  Server srv;
  srv.Set("/crs.tar.gz", serve(&archive));
  const quarn::bench::TempDir dir("fetcher-bench");
  // All passes share this directory, so from the second on the fetch finds the rule set of the
  // pass before.
  auto cfg = config(srv, dir.path(), {"crs"});
  for (auto _ : state) {
    auto r = quarn::setup::FetchAll(quarn::base::Context(), cfg);
    if (r.size() != 1 || !r[0].Err.ok()) {
      state.SkipWithError(r.empty() ? "no result" : r[0].Err.message().c_str());
      return;
    }
  }
  state.counters["archive_KB"] = static_cast<double>(archive.size()) / 1024;
  state.counters["tree_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_UnpackRuleSet)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
