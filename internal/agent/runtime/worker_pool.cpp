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
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { worker(); });
    ::pthread_setname_np(threads_.back().native_handle(), "quarn-worker");
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Analyze(std::shared_ptr<const localExecutor> exec, base::Context ctx, domain::IncomingRequest req,
                         std::function<void(domain::AnalysisResult)> done) {
  Submit([exec = std::move(exec), ctx = std::move(ctx), req = std::move(req), done = std::move(done)]() mutable {
    done(exec->Analyze(ctx, req));
  });
}

void WorkerPool::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A waiting worker runs only tasks of its own job.
    try {
      tbb::this_task_arena::isolate([&] { job(); });
    } catch (...) {
    }
  }
}

}  // namespace quarn::agent::runtime
