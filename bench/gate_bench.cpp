// The request gate for a returning browser: the IP-reputation check of its
// address, then the challenge decision, which ends on its valid clearance
// cookie (target: under 5 us for both together). The reputation lists hold
// 10,000 ranges each; the configuration is the parser's, with the 17
// default good-bot names. For comparison, a first visit that gets the
// JavaScript check page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/agent/gate/challengegate/gate.h"
#include "internal/agent/gate/reputation/iprep.h"
#include "internal/base/log.h"
#include "internal/engine/tables/tables.h"

namespace {

namespace cg = quarn::agent::gate::challengegate;
namespace rep = quarn::agent::gate::reputation;
using quarn::agent::httpserver::Request;

constexpr char kIP[] = "192.0.2.77";

// The stream is flushed and closed when the function returns, so the caller can load the path at
// once. The process id keeps parallel runs from sharing a file.
std::string netset(const std::string& name, uint32_t first) {
  std::string path = "/tmp/gate-bench-" + std::to_string(::getpid()) + "-" + name;
  std::ofstream out(path);
  for (uint32_t i = 0; i < 10000; ++i) {
    uint32_t a = first + i * 512;
    out << (a >> 24) << "." << (a >> 16 & 255) << "." << (a >> 8 & 255) << ".0/24\n";
  }
  return path;
}

// Both benchmarks share one instance, so the gate, its signer and the configuration are the same
// for the browser with the cookie and the one without.
struct Setup {
  std::shared_ptr<quarn::engine::ChallengeConfig> cfg = std::make_shared<quarn::engine::ChallengeConfig>();
  std::unique_ptr<rep::ipRepChecker> iprep;
  cg::ChallengeGate gate;
  Request browser;
  Request firstVisit;

  Setup() {
    quarn::base::SetLogSinkForTest([](std::string_view) {});
    (void)quarn::engine::BuildEngineTables();
    cfg->Enabled = true;
    cfg->SecretKey = "bench-secret";
    cfg->CookieTTLSec = 3600;
    quarn::engine::applyChallengeDefaults(*cfg);
    quarn::engine::PrepareChallengeCfg(cfg.get());

    rep::IPRepSettings s;
    s.level1File = netset("l1", 0x0A000000);
    s.level2File = netset("l2", 0x64000000);
    iprep = std::make_unique<rep::ipRepChecker>(s);
    iprep->load(quarn::base::Context());
    // The files can go only after load() has read them.
    std::filesystem::remove(s.level1File);
    std::filesystem::remove(s.level2File);

    // Signed by the gate's own signer with the configured key, because the same gate checks it
    // later; the hour equals CookieTTLSec.
    auto cookie = gate.signer().GenerateChallengeCookieWithTTL(cfg->SecretKey, kIP, std::chrono::hours(1));
    browser.method = "GET";
    browser.target = "/products/42?ref=home";
    browser.headers = {
        {"Host", "shop.example"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
                       "Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "en-GB,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Cookie", "theme=dark; session=abc123; _quarn_ch=" + cookie.value()},
    };
    firstVisit = browser;
    // Drops the cookie, which must therefore stay the last header in the list above.
    firstVisit.headers.pop_back();
  }
};

Setup& setup() {
  // Built on the first call, before the timed loop starts.
  static Setup s;
  return s;
}

void BM_GateReturningBrowser(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const int hit = s.iprep->Check(kIP);
    quarn::agent::gate::challenge::BufferedResponse w;
    bool served = s.gate.serveChallengeIfNeeded(s.browser, w, s.cfg.get(), kIP, hit != 0, nullptr);
    benchmark::DoNotOptimize(served);
    // A served page means the cookie was not accepted, so the run is reported as an error instead
    // of timing the wrong path.
    if (served) state.SkipWithError("the browser was challenged");
  }
}
BENCHMARK(BM_GateReturningBrowser);

void BM_GateFirstVisitGetsThePage(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    quarn::agent::gate::challenge::BufferedResponse w;
    // The reputation result is a fixed false here, so this time covers the challenge decision and
    // page without the address lookup.
    bool served = s.gate.serveChallengeIfNeeded(s.firstVisit, w, s.cfg.get(), kIP, false, nullptr);
    benchmark::DoNotOptimize(served);
    if (!served) state.SkipWithError("the first visit was not challenged");
  }
}
BENCHMARK(BM_GateFirstVisitGetsThePage);

}  // namespace

BENCHMARK_MAIN();
