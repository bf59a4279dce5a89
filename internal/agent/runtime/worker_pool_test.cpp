#include "internal/agent/runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace quarn::agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, OneThreadPerAvailableProcessor) {
  WorkerPool pool;
  EXPECT_EQ(pool.Size(), WorkerPool::AvailableProcessors());
  EXPECT_GE(pool.Size(), 1u);
}

TEST(WorkerPool, BlockedJobHoldsNoOtherJobBack) {
  WorkerPool pool(2);
  std::latch release(1);
  std::promise<void> blockedStarted;
  pool.Submit([&] {
    blockedStarted.set_value();
    release.wait();
  });
  blockedStarted.get_future().wait();
  constexpr int kJobs = 50;
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) pool.Submit([&] { done.count_down(); });
  // Every other job finishes while the first is still blocked.
  auto finished = std::async(std::launch::async, [&] { done.wait(); });
  EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
  release.count_down();
}

TEST(WorkerPool, AnalyzeHandsTheVerdictToTheCallback) {
  WorkerPool pool(1);
  auto exec = std::make_shared<localExecutor>();
  // An executor with no rule engine: a clean request allows.
  application::PrecomputeSemanticConfig(exec->cfg);
  std::promise<std::pair<std::string, std::thread::id>> verdict;
  domain::IncomingRequest req;
  req.Method = "GET";
  req.URI = "/index.html";
  req.RemoteAddr = "192.0.2.1";
  pool.Analyze(exec, base::Context(), req, [&](domain::AnalysisResult r) {
    verdict.set_value({r.Action, std::this_thread::get_id()});
  });
  auto [action, tid] = verdict.get_future().get();
  EXPECT_FALSE(action.empty());
  EXPECT_NE(tid, std::this_thread::get_id());
}

TEST(WorkerPool, DestructorRunsQueuedJobs) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace quarn::agent::runtime
