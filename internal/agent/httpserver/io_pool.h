// The I/O threads that run HTTP connections: one event loop per thread,
// each run by exactly one thread. A connection is placed on one loop when it
// is accepted and stays there for its whole life, its upstream exchange
// included (the proxy's route clients run on the loop of the request that
// calls them, through asio_access.h). Because a loop has one thread, nothing
// that runs on it needs a strand or a lock against the loop's other work.
//
// What runs on a loop is short; work whose cost is large or unbounded goes
// to the worker pool and comes back to the loop with a post.
//
// Thread-safe. A pool must outlive every server made on it and every exchange
// those servers handed out.
#pragma once

#include <functional>
#include <memory>

namespace quarn::agent::httpserver {

class IOPool {
 public:
  // A pool of `loops` loops (at least 1), each on a thread of its own,
  // running until destroyed.
  static std::shared_ptr<IOPool> Create(int loops);
  // The process-wide pool: one loop per processor available to the process
  // (sched_getaffinity), made on first use and never stopped.
  static std::shared_ptr<IOPool> Shared();

  // Stops the loops and joins the threads; must not run on one of them.
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  int threads() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit IOPool(int loops);
  std::unique_ptr<Impl> impl_;
};

// The loops the process-wide pool gets: the processors available to the
// process, at least 1.
int DefaultLoops();

// The index of the calling thread's loop within its pool, or -1 when the
// caller is not an I/O thread.
int CurrentLoopIndex();

// Runs `work` on a thread of its own: for a wait that an I/O thread must not
// do itself (shutting down a server whose last owner let go on a loop). The
// process waits for these threads when it exits, so what they close is
// closed before it ends.
void RunOffLoop(std::function<void()> work);

}  // namespace quarn::agent::httpserver
