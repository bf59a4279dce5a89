// The worker pool: the hop of a job from an I/O thread to a worker and of
// its completion back to the connection's strand (8 producers, p50 and
// p99), and the throughput of blocked requests when the SIEM webhook is a
// loopback listener that never answers (each send waits out its 10 s).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "internal/agent/runtime/executor.h"
#include "internal/agent/runtime/listener.h"
#include "internal/agent/runtime/worker_pool.h"
#include "internal/application/executor_config.h"
#include "internal/engine/tables/tables.h"

namespace {

namespace asio = boost::asio;
using quarn::agent::runtime::localExecutor;
using quarn::agent::runtime::WorkerPool;
using Clock = std::chrono::steady_clock;

class NoRules : public quarn::domain::WAFAnalyzer {
 public:
  quarn::base::Result<std::vector<int64_t>> Analyze(const quarn::base::Context&,
                                                    const quarn::domain::IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

WorkerPool& pool() {
  static WorkerPool p;
  return p;
}

// Two I/O threads, as the servers run them.
struct IO {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  IO() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~IO() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};
IO& io() {
  static IO x;
  return x;
}

void BM_PoolHop(benchmark::State& state) {
  auto strand = asio::make_strand(io().ctx);
  std::vector<double> us;
  us.reserve(1 << 16);
  std::atomic<bool> back{false};
  for (auto _ : state) {
    back.store(false, std::memory_order_relaxed);
    auto t0 = Clock::now();
    pool().Submit([&, strand] { asio::post(strand, [&] { back.store(true, std::memory_order_release); }); });
    // Yield while waiting: a producer stands for an I/O thread, which
    // would serve other connections meanwhile, not hold a processor.
    while (!back.load(std::memory_order_acquire)) std::this_thread::yield();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_PoolHop)->Threads(1)->Threads(8)->UseRealTime();

// The floor on this machine: the same hop through a bare thread woken by a
// condition variable and an io_context post back, no pool.
void BM_BareThreadHop(benchmark::State& state) {
  auto strand = asio::make_strand(io().ctx);
  std::mutex mu;
  std::condition_variable cv;
  bool job = false, stop = false;
  std::atomic<bool> back{false};
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return job || stop; });
      if (stop) return;
      job = false;
      asio::post(strand, [&] { back.store(true, std::memory_order_release); });
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    back.store(false, std::memory_order_relaxed);
    auto t0 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      job = true;
    }
    cv.notify_one();
    while (!back.load(std::memory_order_acquire)) std::this_thread::yield();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_BareThreadHop)->UseRealTime();

quarn::domain::IncomingRequest sqlAttack() {
  quarn::domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = "/products?id=1%27%20union%20select%201%2C2%2Cpassword%20from%20users--";
  r.RemoteAddr = "198.51.100.23";
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";
  r.Headers = {{"Host", {r.Host}}, {"User-Agent", {r.UserAgent}}};
  return r;
}

// Blocked requests, each reporting to a webhook that never answers, pushed
// through the pool in one batch: the pool's threads all wait on sends.
void BM_BlockedRequestsDeadWebhook(benchmark::State& state) {
  static const bool tables = quarn::engine::BuildEngineTables().ok();
  if (!tables) std::abort();
  auto ln = quarn::agent::runtime::ListenTCPPlain("127.0.0.1:0");  // never accepts
  if (!ln.ok()) {
    state.SkipWithError(ln.error().message().c_str());
    return;
  }
  const bool dead = state.range(0) == 1;
  // The built-in document, with its SIEM section pointed at the dead listener.
  std::string doc(quarn::engine::builtinRuleMapJSON);
  const std::string off = R"("siem":{"enabled":false,"webhook_url":""})";
  if (dead) doc.replace(doc.find(off), off.size(), R"("siem":{"enabled":true,"webhook_url":"http://)" + ln->Addr() + R"(/hook"})");
  auto lr = quarn::engine::parseRuleMapJSON(doc);
  if (!lr.ok()) std::abort();
  auto exec = std::make_shared<localExecutor>();
  exec->cfg = quarn::application::ConfigFromLoadResult(lr.value(), std::make_shared<NoRules>(), 2);
  // One client address throughout: keep the flood limit and block windows out.
  exec->cfg.L7Flood = nullptr;
  exec->cfg.BlockPolicy = nullptr;
  const int requests = static_cast<int>(pool().Size()) * (dead ? 2 : 200);
  int64_t blocked = 0;
  for (auto _ : state) {
    std::latch done(requests);
    std::atomic<int64_t> blocks{0};
    for (int i = 0; i < requests; ++i)
      pool().Analyze(exec, quarn::base::Context(), sqlAttack(), [&](quarn::domain::AnalysisResult r) {
        if (r.Action == "block") ++blocks;
        done.count_down();
      });
    done.wait();
    blocked += blocks.load();
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(blocked), benchmark::Counter::kIsRate);
  state.counters["pool_threads"] = static_cast<double>(pool().Size());
}
BENCHMARK(BM_BlockedRequestsDeadWebhook)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
