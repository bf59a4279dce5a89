#include "internal/agent/decision/queue.h"

#include <algorithm>
#include <thread>

namespace quarn::agent::decision {

// A bounded multi-producer ring: each slot's sequence number says whether it
// is free for the producer of round n (seq == n) or holds a record for the
// consumer (seq == n + 1).
Queue::Queue() : slots_(new Slot[kCapacity]) {
  for (size_t i = 0; i < kCapacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

bool Queue::Push(decisionRecord r) {
  size_t pos = head_.load(std::memory_order_relaxed);
  while (true) {
    Slot& s = slots_[pos % kCapacity];
    size_t seq = s.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        s.rec = std::move(r);
        s.seq.store(pos + 1, std::memory_order_release);
        // Paired with the consumer's fence after it set sleeping_, before
        // its last look: either it sees this record, or this sees it asleep.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_relaxed)) {
          std::lock_guard lock(wakeMu_);
          wake_.notify_one();
        }
        return true;
      }
    } else if (diff < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<decisionRecord> Queue::tryPop() {
  size_t pos = tail_.load(std::memory_order_relaxed);
  Slot& s = slots_[pos % kCapacity];
  // A slot claimed by a producer but not yet published counts as empty: its
  // producer looks for a sleeping consumer once it has published.
  if (s.seq.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
  decisionRecord r = std::move(s.rec);
  s.rec = decisionRecord{};
  tail_.store(pos + 1, std::memory_order_relaxed);
  s.seq.store(pos + kCapacity, std::memory_order_release);
  return r;
}

std::optional<decisionRecord> Queue::Pop(std::chrono::nanoseconds wait) {
  if (auto r = tryPop()) return r;
  if (wait <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Linger first: records pushed meanwhile cost their producers nothing.
  constexpr std::chrono::nanoseconds kLinger = std::chrono::milliseconds(1);
  std::this_thread::sleep_for(std::min(wait, kLinger));
  if (auto r = tryPop()) return r;
  std::unique_lock lock(wakeMu_);
  sleeping_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::optional<decisionRecord> r;
  wake_.wait_until(lock, deadline, [&] { return (r = tryPop()).has_value(); });
  sleeping_.store(false, std::memory_order_relaxed);
  return r;
}

size_t Queue::Size() const {
  size_t h = head_.load(std::memory_order_acquire);
  size_t t = tail_.load(std::memory_order_acquire);
  return h > t ? h - t : 0;
}

Queue& DecisionQueue() {
  static Queue* q = new Queue();
  return *q;
}

}  // namespace quarn::agent::decision
