// Threads that a long-lived object starts for short jobs (command handlers,
// reports, bulk loads) and must not outlive it. Start joins the jobs that
// have ended, so the group holds only the threads still running; Wait and
// the destructor join all of them.
//
// Thread-safe. A job must not call Wait on its own group.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace quarn::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; an error (and nothing runs) when no
  // thread could be started.
  Error Start(std::function<void()> fn);
  // Joins every job started so far.
  void Wait();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the job's last step
  };
  std::mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace quarn::base
