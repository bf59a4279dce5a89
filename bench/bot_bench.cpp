// BotDetect against a section merged with large default lists: 5,000
// User-Agent entries (literals and some patterns, one alternation) and 2,000
// JA3 fingerprints (one set). ns per request for a browser that passes every
// check (the whole alternation is scanned), a listed tool, a JA3 hit, and the
// header check; plus the one-off cost of preparing the section.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/engine/bot/bot_protection.h"

namespace {

using quarn::engine::BotProtectionConfig;

// The numbering keeps all entries distinct and the list the same on each call; the two tool names
// at the end bring it to 5,002 entries.
std::vector<std::string> UAEntries() {
  std::vector<std::string> v;
  const char* stems[] = {"crawler", "spider", "scan", "fetch", "harvest", "grab", "probe", "archiver"};
  for (int i = 0; i < 5000; ++i) {
    char buf[64];
    // One entry in twenty, 250 in all, is a pattern. Multiples of 20 leave 0 or 4 modulo 8, so
    // patterns use just the stems "crawler" and "harvest".
    if (i % 20 == 0) {
      std::snprintf(buf, sizeof buf, "%s[0-9]+-v%d", stems[i % 8], i);  // a pattern entry
    } else {
      std::snprintf(buf, sizeof buf, "%s-bot-%d", stems[i % 8], i);
    }
    v.emplace_back(buf);
  }
  v.emplace_back("curl");
  v.emplace_back("python-requests");
  return v;
}

std::vector<std::string> JA3Entries() {
  std::vector<std::string> v;
  for (int i = 0; i < 2000; ++i) {
    char buf[40];
    // Four groups of eight hex digits make 32 characters plus the terminator, which fits in 40
    // bytes. The unsigned products wrap modulo 2^32 by design.
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, i * 40503u, i ^ 0x5bd1e995u, i * 97u);
    v.emplace_back(buf);
  }
  return v;
}

const BotProtectionConfig& Config() {
  // Built once, on the first call from Run ahead of its timed loop, and then shared read-only by
  // all benchmark threads.
  static BotProtectionConfig cfg = [] {
    BotProtectionConfig c;
    c.Enabled = true;
    c.Mode = "block";
    c.HeaderChecks = true;
    c.UAAllowlist = {"Googlebot", "bingbot"};
    quarn::engine::ApplyBotProtectionDefaults(c, UAEntries(), JA3Entries());
    // A section without a compiled User-Agent expression would make the figures meaningless, so
    // the program stops here.
    if (!c.uaBlockRegex) std::abort();
    return c;
  }();
  return cfg;
}

// With accept false both Accept headers are left out while Host and Cookie stay, which is the
// request that has to end in BOT_HEADERS.
quarn::domain::IncomingRequest Request(std::string ua, std::string ja3, bool accept) {
  quarn::domain::IncomingRequest r;
  r.UserAgent = std::move(ua);
  r.JA3 = std::move(ja3);
  if (accept) {
    r.Headers["Accept"] = {"text/html,application/xhtml+xml"};
    r.Headers["Accept-Language"] = {"en-US,en;q=0.9"};
  }
  r.Headers["Host"] = {"shop.example"};
  r.Headers["Cookie"] = {"session=abc"};
  return r;
}

void Run(benchmark::State& state, const quarn::domain::IncomingRequest& req, const char* wantReason) {
  const auto& cfg = Config();
  // One untimed call proves that the request takes the intended path; a changed list or check
  // order aborts instead of timing another path.
  if (quarn::engine::BotDetect(req, &cfg).Reason != wantReason) std::abort();
  for (auto _ : state) {
    auto v = quarn::engine::BotDetect(req, &cfg);
    benchmark::DoNotOptimize(v);
  }
}

const char* kBrowser =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

void BM_BotBrowserPasses(benchmark::State& s) {
  Run(s, Request(kBrowser, "771,4865-4866-4867,0-23-65281,29-23-24,0", true), "");
}
// 4001 % 8 is 1, which picks "spider", and 4001 % 20 is 1, so this name is one of the literal
// entries.
void BM_BotListedTool(benchmark::State& s) { Run(s, Request("Mozilla/5.0 (compatible; spider-bot-4001)", "", true), "BOT_UA_BLOCK"); }
void BM_BotToolAtEnd(benchmark::State& s) { Run(s, Request(kBrowser + std::string(" python-requests/2.31"), "", true), "BOT_UA_BLOCK"); }
// The list is rebuilt identically, so entry 1234 is in the prepared set. The browser User-Agent
// keeps the name list from answering first.
void BM_BotJA3Hit(benchmark::State& s) { Run(s, Request(kBrowser, JA3Entries()[1234], true), "BOT_JA3_BLOCK"); }
void BM_BotMissingHeaders(benchmark::State& s) { Run(s, Request(kBrowser, "", false), "BOT_HEADERS"); }
BENCHMARK(BM_BotBrowserPasses)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BotListedTool);
BENCHMARK(BM_BotToolAtEnd);
BENCHMARK(BM_BotJA3Hit);
BENCHMARK(BM_BotMissingHeaders);

void BM_BotPrepareSection(benchmark::State& state) {
  auto ua = UAEntries();
  auto ja3 = JA3Entries();
  for (auto _ : state) {
    // A fresh section for each iteration, so that no run starts from one already prepared; the
    // input lists are built once, outside the timing.
    BotProtectionConfig c;
    c.Enabled = true;
    quarn::engine::ApplyBotProtectionDefaults(c, ua, ja3);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_BotPrepareSection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
