/*
 * Hands errors from reporting threads to a waiting Take through a small deque under one mutex.
 * Writers and takers sleep on the same condition variable, so each change wakes them all: waking a
 * single thread could pick one whose condition still fails.
 */
#include "internal/agent/runtime/error_queue.h"

#include <utility>

namespace quarn::agent::runtime {

bool ErrorQueue::Put(base::Error err) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || errors_.size() < kCapacity; });
  if (closed_) return false;
  errors_.push_back(std::move(err));
  cv_.notify_all();
  return true;
}

bool ErrorQueue::Offer(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || errors_.size() >= kCapacity) return false;
  errors_.push_back(std::move(err));
  cv_.notify_all();
  return true;
}

std::optional<base::Error> ErrorQueue::Take(const base::Context& ctx) {
  // The context's end wakes the wait through a stop callback.
  auto wake = ctx.OnCancel([this] {
    // Without the mutex, the notification could fall between Take's check and its sleep and be
    // lost.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !errors_.empty() || ctx.Cancelled(); });
  // Cancellation wins over a queued error, which stays queued.
  if (ctx.Cancelled()) return std::nullopt;
  base::Error e = std::move(errors_.front());
  errors_.pop_front();
  cv_.notify_all();
  return e;
}

void ErrorQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace quarn::agent::runtime
