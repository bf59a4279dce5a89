// WorkerPool: the threads that run analyses, so that Analyze (which waits on
// its own detector tasks and can take milliseconds on a large body) never
// runs on an I/O thread.
//
// One thread per processor available to the process (sched_getaffinity).
// Submit never refuses and never drops: the queue is unbounded, and its
// length is bounded by its callers, who keep at most one job in flight per
// connection. Each job runs inside tbb::this_task_arena::isolate, so a
// worker that waits for its own analysis's tasks never picks up a task of
// another job (a small request never waits behind a large one's detector).
//
// Hand-off: waking a sleeping thread costs tens to hundreds of microseconds
// on a busy or virtualised host, more than a small analysis takes. So a
// worker that finds the queue empty first watches it for a short while
// (kSpinFor) before it sleeps, at most kMaxSpinners of them at a time, and
// Submit wakes a sleeper only when no worker is watching. Under steady load
// jobs thus pass to a thread that is already running; an idle pool sleeps on
// a condition variable and costs nothing.
// Submit is safe from any thread. The destructor runs the jobs already queued,
// then joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agent/runtime/executor.h"

namespace quarn::agent::runtime {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // threads 0: one per available processor.
  explicit WorkerPool(size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; it runs on a worker thread, isolated. A job must not throw
  // (an escaping exception is caught and dropped).
  void Submit(Job job);

  // Runs exec->Analyze(ctx, req) on a worker and calls done with the verdict
  // on that worker thread; done posts it back to the connection's own
  // executor (strand). exec is held until done returns.
  void Analyze(std::shared_ptr<const localExecutor> exec, base::Context ctx, domain::IncomingRequest req,
               std::function<void(domain::AnalysisResult)> done);

  size_t Size() const { return threads_.size(); }

  // Processors available to this process (at least 1).
  static size_t AvailableProcessors();

  // How long an idle worker watches the queue before it sleeps, and how many
  // watch at once.
  static constexpr std::chrono::microseconds kSpinFor{50};
  static constexpr int kMaxSpinners = 1;

 private:
  void worker();
  // Waits for a job (or the end); false when the pool stops and is drained.
  bool next(Job& job);
  // Under mu_: takes the front job and passes a wake-up on when more wait
  // and nobody watches.
  void popLocked(Job& job);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  int sleeping_ = 0;                 // under mu_
  std::atomic<size_t> queued_{0};    // queue_.size(), read without mu_ by watchers
  std::atomic<int> spinning_{0};     // workers watching the queue
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quarn::agent::runtime
