// The two costs that place a request's analysis in the proxy's pipeline:
//   - BM_InlineFirstStage/<body bytes>: the body's preparation and the first
//     analysis stage (policy checks and the semantic scan) of a benign form
//     POST with browser headers, built-in rule map, on the calling thread:
//     what a connection's loop spends when it analyses the request itself;
//   - BM_PoolHop: a job handed from a loop thread to the analysis worker
//     pool and its completion posted back to that loop, which sleeps in its
//     io_context meanwhile, as a loop with nothing else to do would: the
//     round trip (p50, p99) and the time Submit takes on the loop's thread.
//     BM_PoolHopBusy does the same with every other worker kept busy part
//     of the time, so that the hand-over meets workers that are just going
//     idle as well as sleeping ones.
// The inline threshold of the pipeline (inline_proxy.cpp) is where the first
// cost passes the second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/agent/proxy/body_preparation.h"
#include "internal/agent/proxy/request_parts.h"
#include "internal/agent/runtime/worker_pool.h"
#include "internal/application/analyze.h"
#include "internal/application/executor_config.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/tables/tables.h"

namespace {

namespace asio = boost::asio;
using quarn::agent::runtime::WorkerPool;
using quarn::application::AnalyzeConfig;
using quarn::domain::IncomingRequest;
using Clock = std::chrono::steady_clock;

const AnalyzeConfig& config() {
  static const AnalyzeConfig c = [] {
    if (!quarn::engine::BuildEngineTables().ok()) std::abort();
    auto lr = quarn::engine::parseRuleMapJSON(quarn::engine::builtinRuleMapJSON);
    if (!lr.ok()) std::abort();
    // One client throughout: the flood limit is checked as usual but never
    // reached.
    auto flood = std::make_shared<quarn::engine::L7FloodConfig>(*lr->L7Flood);
    flood->MaxRequests = std::numeric_limits<int32_t>::max();
    lr->L7Flood = flood;
    // No rule engine: the first stage never calls it.
    return quarn::application::ConfigFromLoadResult(lr.value(), nullptr, 2);
  }();
  return c;
}

// An ordinary form of `size` bytes (the proxy benchmark's POST, longer).
std::string formBody(size_t size) {
  std::string b;
  for (int i = 0; b.size() < size; ++i) {
    if (!b.empty()) b += '&';
    b += "field" + std::to_string(i) + "=value+" + std::to_string(i) + "+of+an+ordinary+form%2C+nothing+to+see+here";
  }
  b.resize(size);
  return b;
}

// The analysed request as handleRouteRequest fills it for the proxy
// benchmark's form POST: the header map built from the wire's fields.
IncomingRequest analysedPost() {
  static constexpr std::pair<std::string_view, std::string_view> kWire[] = {
      {"Host", "shop.example"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://shop.example/products?category=shoes"},
      {"Cookie", "session=3f9a2c7e1b; theme=dark; consent=yes"},
      {"Content-Type", "application/x-www-form-urlencoded"}};
  IncomingRequest a;
  a.Method = "POST";
  a.URI = "/form";
  a.RemoteAddr = "198.51.100.23";
  a.Host = std::string(kWire[0].second);
  a.UserAgent = std::string(kWire[1].second);
  a.Headers = quarn::agent::proxy::buildHeaderMap(quarn::agent::proxy::RawHeaders(std::begin(kWire), std::end(kWire)));
  return a;
}

void BM_InlineFirstStage(benchmark::State& state) {
  const AnalyzeConfig& cfg = config();
  std::string body = formBody(static_cast<size_t>(state.range(0)));
  const std::vector<quarn::engine::PathFieldRule> noRules;
  const IncomingRequest base = analysedPost();
  int64_t decided = 0;
  for (auto _ : state) {
    IncomingRequest a = base;
    quarn::agent::proxy::PreparedBody prepared;
    if (!body.empty()) {
      prepared = quarn::agent::proxy::prepareBody(body, "application/x-www-form-urlencoded", noRules,
                                                  cfg.RequestBodyLimit, a);
    }
    auto first = quarn::application::AnalyzeFirstStage(a, cfg);
    decided += std::holds_alternative<quarn::domain::AnalysisResult>(first) ? 1 : 0;
    // As the pipeline does: the lent body goes back for forwarding.
    if (prepared.lent) body = std::move(a.Body);
  }
  if (decided != static_cast<int64_t>(state.iterations())) state.SkipWithError("a benign form needed the rule engine");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InlineFirstStage)
    ->Arg(0)
    ->Arg(256)
    ->Arg(1 << 10)
    ->Arg(2 << 10)
    ->Arg(4 << 10)
    ->Arg(8 << 10)
    ->Arg(16 << 10)
    ->Arg(32 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMicrosecond);

WorkerPool& pool() {
  static WorkerPool p;
  return p;
}

void hop(benchmark::State& state) {
  asio::io_context loop;
  std::vector<double> roundTrip, submit;
  roundTrip.reserve(1 << 16);
  submit.reserve(1 << 16);
  for (auto _ : state) {
    bool back = false;
    const auto t0 = Clock::now();
    pool().Submit([&loop, &back] { asio::post(loop, [&back] { back = true; }); });
    const auto t1 = Clock::now();
    // The loop sleeps until the completion arrives, as an idle loop would.
    while (!back) {
      loop.restart();
      loop.run_one();
    }
    const auto t2 = Clock::now();
    submit.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    roundTrip.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
  }
  auto pct = [](std::vector<double>& v, size_t p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
  };
  state.counters["rt_p50_us"] = pct(roundTrip, 50);
  state.counters["rt_p99_us"] = pct(roundTrip, 99);
  state.counters["submit_p50_us"] = pct(submit, 50);
  state.counters["submit_p99_us"] = pct(submit, 99);
}

void BM_PoolHop(benchmark::State& state) { hop(state); }
BENCHMARK(BM_PoolHop)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Half of the other workers alternate short jobs and short pauses beside the
// measured hops.
void BM_PoolHopBusy(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  const size_t n = std::max<size_t>(1, pool().Size() / 2);
  for (size_t i = 0; i < n; ++i) {
    feeders.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::atomic<bool> done{false};
        pool().Submit([&done] {
          const auto until = Clock::now() + std::chrono::microseconds(20);
          while (Clock::now() < until) {
          }
          done.store(true, std::memory_order_release);
        });
        while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(30));
      }
    });
  }
  hop(state);
  stop = true;
  for (auto& t : feeders) t.join();
}
BENCHMARK(BM_PoolHopBusy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
