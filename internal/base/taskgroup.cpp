/*
 * Pairs each job's thread with a shared flag the job sets last, so Start can reap ended threads
 * without waiting for running jobs.
 */
#include "internal/base/taskgroup.h"

#include <exception>
#include <string>

namespace quarn::base {

Error TaskGroup::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true, std::memory_order_release);
    });
    tasks_.push_back(task{std::move(t), done});
  } catch (const std::exception& e) {
    return Error(std::string("cannot start task: ") + e.what());
  }
  return {};
}

void TaskGroup::Wait() {
  std::vector<task> tasks;
  {
    std::lock_guard lock(mu_);
    // Taking the list out lets the joins run unlocked: a job that calls Start meanwhile would
    // otherwise deadlock with this call.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace quarn::base
