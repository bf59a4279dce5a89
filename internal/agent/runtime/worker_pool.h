// WorkerPool: the threads that run the analysis work whose cost is large or
// unbounded (the rule engine's run, a large body's preparation and scan), so
// that it never holds up the other connections of an I/O thread's loop.
//
// One thread per processor available to the process (sched_getaffinity).
// Submit never refuses and never drops: the queue is unbounded, and its
// length is bounded by its callers, who keep at most one job in flight per
// connection. Each job runs inside tbb::this_task_arena::isolate, so a
// worker that waits for its own analysis's tasks never picks up a task of
// another job (a small request never waits behind a large one's detector).
// Idle workers sleep, each on a futex word of its own; they do not spin: a
// worker that watched the queue before sleeping passed jobs on faster only
// on an idle host, and on a loaded one its watching took processor time
// from the clients and I/O threads and lowered the request rate. A job goes
// to the worker that went idle last (a stack, not a queue): its caches, its
// allocator's free lists and its processor are the warm ones. Waking the
// longest-idle worker instead (what one shared condition variable does) made
// every job of a lone client run on a cold worker, at about twice the time
// of the same analysis on a warm one.
//
// The hand-over costs the submitting thread one short lock (the idle stack)
// and, only when the chosen worker is already asleep, one futex wake. The
// worker takes its job from its own word without the pool's lock, and one
// that went idle but has not yet gone to sleep gets its next job with no
// system call on either side (bench/pipeline_bench.cpp, BM_PoolHop*). The
// threads are named "quarn-worker" (the I/O threads "quarn-io"), for
// per-thread profiles. Submit is safe from any thread. The destructor runs
// the jobs already queued, then joins the threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  // loop. exec is held until done returns.
  void Analyze(std::shared_ptr<const localExecutor> exec, base::Context ctx, domain::IncomingRequest req,
               std::function<void(domain::AnalysisResult)> done);

  size_t Size() const { return threads_.size(); }
  // Workers waiting for a job (for tests and metrics).
  size_t Idle() const;

  // Processors available to this process (at least 1).
  static size_t AvailableProcessors();

 private:
  // One worker's wake-up: Submit hands a job straight to an idle worker.
  // `word` is kBusy while the worker runs jobs; it goes kWaiting when the
  // worker joins the idle stack, kSleeping while it sleeps on the word, and
  // kHanded (job filled in first) or kStop from the one who took it off the
  // stack.
  enum : uint32_t { kBusy, kWaiting, kSleeping, kHanded, kStop };
  struct Slot {
    std::atomic<uint32_t> word{kBusy};
    Job job;
  };

  void worker(Slot& me);
  // Sets the slot's word (kHanded or kStop), waking the worker if it sleeps.
  static void wake(Slot& s, uint32_t word);
  // Waits until the slot's word is kHanded (true) or kStop (false).
  static bool waitForHandOver(Slot& me);

  mutable std::mutex mu_;
  std::deque<Job> queue_;  // jobs no idle worker was there to take
  std::vector<Slot*> idle_;  // idle workers, the last one to go idle at the back
  bool stopping_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
};

}  // namespace quarn::agent::runtime
