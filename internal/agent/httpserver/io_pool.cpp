#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/httpserver/asio_access.h"

namespace quarn::agent::httpserver {

namespace {

// The loop the calling thread runs (set once when the thread starts).
thread_local boost::asio::io_context* tCurrentLoop = nullptr;
thread_local int tCurrentIndex = -1;

}  // namespace

struct IOPool::Impl {
  struct Loop {
    boost::asio::io_context ioc{1};  // one thread: Asio may leave out its own locking
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(ioc)};
    std::thread thread;
  };

  explicit Impl(int n) : loops(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      Loop& l = loops[static_cast<size_t>(i)];
      l.thread = std::thread([this, i] { run(i); });
      ::pthread_setname_np(l.thread.native_handle(), "quarn-io");
    }
  }
  void run(int i) {
    Loop& l = loops[static_cast<size_t>(i)];
    tCurrentLoop = &l.ioc;
    tCurrentIndex = i;
    for (;;) {
      try {
        l.ioc.run();
        return;
      } catch (...) {
        // A handler must not throw; one that does loses its own work only.
      }
    }
  }
  std::vector<Loop> loops;
  std::atomic<unsigned> next{0};
};

IOPool::IOPool(int loops) : impl_(std::make_unique<Impl>(loops < 1 ? 1 : loops)) {}

IOPool::~IOPool() {
  for (auto& l : impl_->loops) {
    l.work.reset();
    l.ioc.stop();
  }
  for (auto& l : impl_->loops) {
    auto& t = l.thread;
    if (!t.joinable()) continue;
    // Dropped by a handler on one of its own threads: that thread ends by itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::shared_ptr<IOPool> IOPool::Create(int loops) { return std::shared_ptr<IOPool>(new IOPool(loops)); }

int DefaultLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

std::shared_ptr<IOPool> IOPool::Shared() {
  // Made once and never destroyed: servers and clients of any lifetime may use it.
  static auto* pool = new std::shared_ptr<IOPool>(Create(DefaultLoops()));
  return *pool;
}

int IOPool::threads() const { return static_cast<int>(impl_->loops.size()); }

boost::asio::io_context& LoopOf(IOPool& pool, int i) { return pool.impl().loops[static_cast<size_t>(i)].ioc; }

boost::asio::io_context& NextLoop(IOPool& pool) {
  auto& impl = pool.impl();
  unsigned n = impl.next.fetch_add(1, std::memory_order_relaxed);
  return impl.loops[n % impl.loops.size()].ioc;
}

boost::asio::io_context* CurrentLoop() { return tCurrentLoop; }

int CurrentLoopIndex() { return tCurrentIndex; }

namespace {

// The threads RunOffLoop started, joined at exit. A thread that has ended
// is joined by the next RunOffLoop, so the list stays short.
struct OffLoopThreads {
  std::mutex mu;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;

  void joinFinished() {
    std::lock_guard lk(mu);
    std::erase_if(threads, [](auto& t) {
      if (!t.second->load()) return false;
      t.first.join();
      return true;
    });
  }
};

OffLoopThreads& offLoopThreads();

void joinOffLoopThreads() {
  auto& a = offLoopThreads();
  std::vector<std::thread> left;
  {
    std::lock_guard lk(a.mu);
    for (auto& t : a.threads) left.push_back(std::move(t.first));
    a.threads.clear();
  }
  for (auto& t : left) t.join();
}

OffLoopThreads& offLoopThreads() {
  // Never destroyed: the exit handler may run after other statics are gone.
  static auto* all = [] {
    auto* t = new OffLoopThreads;
    std::atexit(joinOffLoopThreads);
    return t;
  }();
  return *all;
}

}  // namespace

void RunOffLoop(std::function<void()> work) {
  auto& all = offLoopThreads();
  all.joinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([work = std::move(work), done] {
    work();
    done->store(true);
  });
  std::lock_guard lk(all.mu);
  all.threads.emplace_back(std::move(t), std::move(done));
}

boost::asio::io_context& CurrentOrNextLoop(IOPool& pool) {
  if (tCurrentLoop != nullptr) {
    // Only a loop of this pool counts: a thread of another pool is "elsewhere".
    for (auto& l : pool.impl().loops)
      if (&l.ioc == tCurrentLoop) return *tCurrentLoop;
  }
  return NextLoop(pool);
}

}  // namespace quarn::agent::httpserver
