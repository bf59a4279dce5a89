#include "internal/agent/runtime/worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include <utility>

namespace quarn::agent::runtime {
namespace {

// The word is private to this process: the kernel hashes it by address
// alone.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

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
  std::vector<Slot*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
  }
  // Busy workers see stopping_ once the queue is empty.
  for (Slot* s : idle) wake(*s, kStop);
  for (auto& t : threads_) t.join();
}

void WorkerPool::wake(Slot& s, uint32_t word) {
  if (s.word.exchange(word, std::memory_order_acq_rel) == kSleeping) futexWakeOne(s.word);
}

bool WorkerPool::waitForHandOver(Slot& me) {
  uint32_t w = kWaiting;
  if (me.word.compare_exchange_strong(w, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
    w = kSleeping;
    // A spurious or early return of the wait reads the word again.
    while (w == kSleeping) {
      futexWait(me.word, kSleeping);
      w = me.word.load(std::memory_order_acquire);
    }
  }
  return w == kHanded;
}

void WorkerPool::Submit(Job job) {
  Slot* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) {
      queue_.push_back(std::move(job));
      return;
    }
    s = idle_.back();
    idle_.pop_back();
  }
  // Off the stack, the slot is this caller's until its word says kHanded.
  s->job = std::move(job);
  wake(*s, kHanded);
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
      std::lock_guard<std::mutex> lock(mu_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;  // stopping and drained
      } else {
        me.word.store(kWaiting, std::memory_order_relaxed);
        idle_.push_back(&me);
      }
    }
    if (!job) {
      // Woken to stop: the destructor took this worker off the idle stack;
      // what is still queued runs before it leaves.
      if (!waitForHandOver(me)) continue;
      job = std::move(me.job);
      me.job = nullptr;
      me.word.store(kBusy, std::memory_order_relaxed);
    }
    // A waiting worker runs only tasks of its own job.
    try {
      tbb::this_task_arena::isolate([&] { job(); });
    } catch (...) {
    }
  }
}

}  // namespace quarn::agent::runtime
