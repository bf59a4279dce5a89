#include "internal/agent/runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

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

// A lone caller's jobs keep to one warm worker: each goes to the worker that
// went idle last, which is the one that ran the job before.
TEST(WorkerPool, NextJobGoesToTheWorkerIdleLast) {
  WorkerPool pool(4);
  auto waitAllIdle = [&] {
    for (int i = 0; i < 60000 && pool.Idle() != pool.Size(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool.Idle(), pool.Size());
  };
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 10; ++i) {
    waitAllIdle();
    std::promise<std::thread::id> where;
    pool.Submit([&] { where.set_value(std::this_thread::get_id()); });
    ran.push_back(where.get_future().get());
  }
  for (size_t i = 1; i < ran.size(); ++i) EXPECT_EQ(ran[i], ran[0]) << "job " << i;

  // With every worker busy, jobs wait in the queue and all run once the
  // workers are free again.
  std::latch release(1);
  std::atomic<int> started{0};
  for (size_t i = 0; i < pool.Size(); ++i)
    pool.Submit([&] {
      ++started;
      release.wait();
    });
  for (int i = 0; i < 60000 && started.load() != static_cast<int>(pool.Size()); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), static_cast<int>(pool.Size()));
  EXPECT_EQ(pool.Idle(), 0u);
  constexpr int kQueued = 20;
  std::atomic<int> ranQueued{0};
  std::latch done(kQueued);
  for (int i = 0; i < kQueued; ++i)
    pool.Submit([&] {
      ++ranQueued;
      done.count_down();
    });
  EXPECT_EQ(ranQueued.load(), 0);
  release.count_down();
  done.wait();
  EXPECT_EQ(ranQueued.load(), kQueued);
}

// Jobs handed over while workers go idle, fall asleep and wake again, from
// many threads at once: every job runs exactly once and no hand-over is lost
// (a lost wake-up leaves a job with a sleeping worker and the count short).
TEST(WorkerPool, EveryHandOverRunsOnceUnderRacingSubmitters) {
  WorkerPool pool(4);
  constexpr int kSubmitters = 8;
  constexpr int kJobsEach = 3000;
  std::vector<std::atomic<int>> runs(kSubmitters * kJobsEach);
  std::latch done(kSubmitters * kJobsEach);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) {
        pool.Submit([&, k = t * kJobsEach + i] {
          runs[k].fetch_add(1);
          done.count_down();
        });
        // Now and then a pause long enough for the workers to fall asleep.
        if (i % 97 == t) std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& s : submitters) s.join();
  auto finished = std::async(std::launch::async, [&] { done.wait(); });
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready) << "a hand-over was lost";
  int wrong = 0;
  for (auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
  // All back on the idle stack, then all stopped by the destructor.
  for (int i = 0; i < 60000 && pool.Idle() != pool.Size(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Idle(), pool.Size());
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
