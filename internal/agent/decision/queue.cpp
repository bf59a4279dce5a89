#include "internal/agent/decision/queue.h"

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
        ready_.release();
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

std::optional<decisionRecord> Queue::Pop(std::chrono::nanoseconds wait) {
  if (!ready_.try_acquire_for(wait)) return std::nullopt;
  size_t pos = tail_.load(std::memory_order_relaxed);
  Slot& s = slots_[pos % kCapacity];
  // The semaphore counts published records; the oldest slot may still be in
  // the hands of a producer that claimed it before a later one published, for
  // the few instructions of a move.
  while (s.seq.load(std::memory_order_acquire) != pos + 1) std::this_thread::yield();
  decisionRecord r = std::move(s.rec);
  s.rec = decisionRecord{};
  tail_.store(pos + 1, std::memory_order_relaxed);
  s.seq.store(pos + kCapacity, std::memory_order_release);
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
