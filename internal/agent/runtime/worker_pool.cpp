#include "internal/agent/runtime/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <tbb/task_arena.h>

#include <utility>

namespace quarn::agent::runtime {

size_t WorkerPool::AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = AvailableProcessors();
  slots_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
  idle_.reserve(threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, slot = slots_[i].get()] { worker(*slot); });
    ::pthread_setname_np(threads_.back().native_handle(), "quarn-worker");
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  for (auto& s : slots_) s->cv.notify_one();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Job job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (idle_.empty()) {
    queue_.push_back(std::move(job));
    return;
  }
  Slot* s = idle_.back();
  idle_.pop_back();
  s->job = std::move(job);
  s->handed = true;
  lock.unlock();
  s->cv.notify_one();
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void WorkerPool::Analyze(std::shared_ptr<const localExecutor> exec, base::Context ctx, domain::IncomingRequest req,
                         std::function<void(domain::AnalysisResult)> done) {
  Submit([exec = std::move(exec), ctx = std::move(ctx), req = std::move(req), done = std::move(done)]() mutable {
    done(exec->Analyze(ctx, req));
  });
}

void WorkerPool::worker(Slot& me) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;  // stopping and drained
      } else {
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.handed || stopping_; });
        if (!me.handed) {
          // Woken to stop: leave the idle stack, so no job is handed to a
          // worker that is gone, and run what is still queued.
          std::erase(idle_, &me);
          continue;
        }
        job = std::move(me.job);
        me.job = nullptr;
        me.handed = false;
      }
    }
    // A waiting worker runs only tasks of its own job.
    try {
      tbb::this_task_arena::isolate([&] { job(); });
    } catch (...) {
    }
  }
}

}  // namespace quarn::agent::runtime
