#include "internal/agent/runtime/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <tbb/task_arena.h>

#include <utility>

namespace quarn::agent::runtime {

namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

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
    stopping_.store(true);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Job job) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size());
    // A watching worker takes it (and wakes the next one for any job after
    // it); read under mu_, after the push: a watcher that stops watching
    // later finds the job when it takes mu_ to sleep.
    wake = sleeping_ > 0 && spinning_.load() == 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Analyze(std::shared_ptr<const localExecutor> exec, base::Context ctx, domain::IncomingRequest req,
                         std::function<void(domain::AnalysisResult)> done) {
  Submit([exec = std::move(exec), ctx = std::move(ctx), req = std::move(req), done = std::move(done)]() mutable {
    done(exec->Analyze(ctx, req));
  });
}

void WorkerPool::popLocked(Job& job) {
  job = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size());
  // Jobs queued while a watcher was counted were left to it: pass the rest on.
  if (!queue_.empty() && sleeping_ > 0 && spinning_.load() == 0) cv_.notify_one();
}

bool WorkerPool::next(Job& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      popLocked(job);
      return true;
    }
  }
  if (spinning_.fetch_add(1) < kMaxSpinners) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (int i = 0; !stopping_.load(std::memory_order_relaxed); ++i) {
      if (queued_.load(std::memory_order_relaxed) > 0) break;
      cpuRelax();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  // No longer counted as watching before mu_ is taken: a Submit after this
  // point wakes a sleeper itself, one before it is seen below.
  spinning_.fetch_sub(1);
  std::unique_lock<std::mutex> lock(mu_);
  ++sleeping_;
  cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
  --sleeping_;
  if (queue_.empty()) return false;  // stopping and drained
  popLocked(job);
  return true;
}

void WorkerPool::worker() {
  for (;;) {
    Job job;
    if (!next(job)) return;
    // A waiting worker runs only tasks of its own job.
    try {
      tbb::this_task_arena::isolate([&] { job(); });
    } catch (...) {
    }
  }
}

}  // namespace quarn::agent::runtime
