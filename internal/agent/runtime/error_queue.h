// ErrorQueue: where server tasks report a serve failure to Run, which takes
// the first one. Capacity 2. Shared (make_shared) by Run and its tasks, so a
// task that outlives Run still touches only the queue.
//
// Put waits for room (API and framed-socket serve tasks); Offer gives up at
// once when the queue is full (the static proxy listener). Close wakes every
// waiting Put and refuses later ones: Run closes the queue when it returns,
// so no task stays blocked on a queue nobody reads. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::runtime {

class ErrorQueue {
 public:
  static constexpr size_t kCapacity = 2;

  // Waits for room; false when the queue was closed before there was any.
  bool Put(base::Error err);
  // Adds err when there is room; false (dropped) when full or closed.
  bool Offer(base::Error err);
  // Waits for the first error, or for ctx to end (nullopt).
  std::optional<base::Error> Take(const base::Context& ctx);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> errors_;
  bool closed_ = false;
};

}  // namespace quarn::agent::runtime
