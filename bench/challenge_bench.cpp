// Challenge artefacts and pages: validating a clearance cookie (every request
// with a cookie; target under 3 us), validating nonces and puzzle answers,
// and building each challenge page (target under 50 us).
#include <benchmark/benchmark.h>

#include "internal/agent/gate/challenge/pages.h"
#include "internal/agent/gate/challenge/puzzle_html.h"
#include "internal/agent/gate/challenge/signer.h"

namespace {

using namespace quarn::agent::gate::challenge;
using quarn::engine::ChallengeConfig;

// One signer for all benchmarks and threads, so cookies, nonces and tokens are checked by the same
// object that issued them.
const Signer& signer() {
  static const Signer s;
  return s;
}

// Each benchmark thread runs this body, so with eight threads each one issues its own cookie
// before the loop and they share just the signer. The one-hour lifetime outlasts a normal run, so
// the cookie doesn't expire halfway through.
void BM_ValidateChallengeCookie(benchmark::State& state) {
  const std::string cookie =
      *signer().GenerateChallengeCookieWithTTL("bench-secret", "203.0.113.7", std::chrono::hours(1));
  for (auto _ : state) {
    // The client address comes with a port here, while the cookie was issued for the bare address,
    // so the figure includes handling that form.
    benchmark::DoNotOptimize(signer().ValidateChallengeCookie("bench-secret", cookie, "203.0.113.7:5050"));
  }
}
BENCHMARK(BM_ValidateChallengeCookie)->Threads(1)->Threads(8);

void BM_ValidateChallengeCookieWrongAddress(benchmark::State& state) {
  const std::string cookie =
      *signer().GenerateChallengeCookieWithTTL("bench-secret", "203.0.113.7", std::chrono::hours(1));
  for (auto _ : state) {
    // Secret and cookie are right and just the last octet differs, 8 against 7, so this times the
    // address mismatch.
    benchmark::DoNotOptimize(signer().ValidateChallengeCookie("bench-secret", cookie, "203.0.113.8"));
  }
}
BENCHMARK(BM_ValidateChallengeCookieWrongAddress);

void BM_ValidateChallengeNonce(benchmark::State& state) {
  const std::string nonce = *signer().GenerateChallengeNonce("bench-secret");
  for (auto _ : state) benchmark::DoNotOptimize(signer().ValidateChallengeNonce("bench-secret", nonce));
}
BENCHMARK(BM_ValidateChallengeNonce);

void BM_GenerateChallengeNonce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signer().GenerateChallengeNonce("bench-secret"));
}
BENCHMARK(BM_GenerateChallengeNonce);

void BM_GenerateClickPuzzleToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signer().GenerateClickPuzzleToken("bench-secret"));
}
BENCHMARK(BM_GenerateClickPuzzleToken);

void BM_ValidateClickPuzzleToken(benchmark::State& state) {
  auto p = *signer().GenerateClickPuzzleToken("bench-secret");
  // Reads the expected answer back out of the token: the hex number after the first '|' at or
  // beyond position 40. Parsing stops at the first character that isn't a hex digit. This ties the
  // benchmark to the token's layout, so a change of that layout must be followed here.
  unsigned mask = static_cast<unsigned>(std::stoul(p.token.substr(p.token.find('|', 40) + 1), nullptr, 16));
  std::string clicked;
  for (int i = 0; i < 9; ++i) {
    // Bit i of the mask stands for cell i, from 0 to 8. A mask of 0x15 has bits 0, 2 and 4 set and
    // gives "0,2,4", in rising order with no trailing comma.
    if (!(mask & (1u << i))) continue;
    if (!clicked.empty()) clicked += ',';
    clicked += std::to_string(i);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer().ValidateClickPuzzleToken("bench-secret", p.token, p.sig, clicked));
  }
}
BENCHMARK(BM_ValidateClickPuzzleToken);

ChallengeConfig config(bool defaults) {
  ChallengeConfig c;
  // Defaults go in first, so the keys assigned below stand whatever the defaults put there.
  if (defaults) quarn::engine::applyChallengeDefaults(c);
  c.SecretKey = "bench-secret";
  c.SiteKey = "0x4AAAAAAAbench";
  return c;
}

// Shared loop for the page builders, which have the same signature. The configuration is made once
// outside the timing, and customPages decides whether it carries the challenge defaults.
void servePage(benchmark::State& state,
               quarn::base::Error (*serve)(ResponseWriter&, const Signer&, const ChallengeConfig&, std::string_view),
               bool customPages) {
  const ChallengeConfig cfg = config(customPages);
  for (auto _ : state) {
    // A new response for each iteration keeps bodies from piling up across runs; creating and
    // destroying it is part of the measured time.
    BufferedResponse w;
    benchmark::DoNotOptimize(serve(w, signer(), cfg, "/shop/cart?item=42&qty=1"));
    benchmark::DoNotOptimize(w.body().data());
  }
}

void BM_ServeJSChallengeBuiltin(benchmark::State& s) { servePage(s, serveJSChallenge, false); }
void BM_ServeJSChallengeCustom(benchmark::State& s) { servePage(s, serveJSChallenge, true); }
void BM_ServeAdaptiveChallengeBuiltin(benchmark::State& s) { servePage(s, serveAdaptiveChallenge, false); }
void BM_ServeClickPuzzleStandAlone(benchmark::State& s) { servePage(s, serveClickPuzzleChallenge, false); }
void BM_ServeClickPuzzleCustom(benchmark::State& s) { servePage(s, serveClickPuzzleChallenge, true); }
void BM_ServeTurnstileChallenge(benchmark::State& s) { servePage(s, serveTurnstileChallenge, false); }
BENCHMARK(BM_ServeJSChallengeBuiltin);
BENCHMARK(BM_ServeJSChallengeCustom);
BENCHMARK(BM_ServeAdaptiveChallengeBuiltin);
BENCHMARK(BM_ServeClickPuzzleStandAlone);
BENCHMARK(BM_ServeClickPuzzleCustom);
BENCHMARK(BM_ServeTurnstileChallenge);

void BM_ServeIPRepBlockJSON(benchmark::State& state) {
  ChallengeConfig cfg = config(true);
  // Set after the defaults so that the JSON form is the one served. The peer address is also
  // parsed before the loop and isn't timed.
  cfg.IPRepBlockFormat = "json";
  const auto peer = quarn::geo::ParseIP("203.0.113.7");
  for (auto _ : state) {
    BufferedResponse w;
    serveIPRepBlockPage(w, &cfg, peer);
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_ServeIPRepBlockJSON);

void BM_IsGoodBot(benchmark::State& state) {
  ChallengeConfig cfg;
  // Preparation runs once, before the loop, so the figure covers the lookup alone.
  quarn::engine::PrepareChallengeCfg(&cfg);
  const std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  for (auto _ : state) benchmark::DoNotOptimize(cfg.IsGoodBot(ua));
}
BENCHMARK(BM_IsGoodBot);

}  // namespace

BENCHMARK_MAIN();
