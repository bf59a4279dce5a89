// The bounded decision queue between the request tasks and the one drain task
// of the control stream.
//
// Push never waits: it claims a slot with one compare-and-swap and drops the
// record when all 1,024 slots are taken (the request goes on; nothing is
// logged). It makes a system call only when the consumer sleeps: a consumer
// that finds the queue empty first lingers for a millisecond without telling
// anyone (pushes meanwhile are plain stores) and only then goes to sleep, so
// under load the consumer takes records in batches and the request threads
// never wake it one record at a time. Pop is for one consumer. Safe for any
// number of producers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <condition_variable>
#include <mutex>

#include "internal/agent/decision/record.h"

namespace quarn::agent::decision {

class Queue {
 public:
  static constexpr size_t kCapacity = 1024;

  Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False when the queue was full and the record was dropped.
  bool Push(decisionRecord r);
  // The oldest record, waiting up to `wait` for one.
  std::optional<decisionRecord> Pop(std::chrono::nanoseconds wait);
  // How many records wait now (a snapshot).
  size_t Size() const;
  // How many records were dropped since the start.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<size_t> seq;
    decisionRecord rec;
  };
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> head_{0};  // next slot to fill
  alignas(64) std::atomic<size_t> tail_{0};  // next slot to read
  std::atomic<uint64_t> dropped_{0};
  // The oldest record, when one is published.
  std::optional<decisionRecord> tryPop();
  // The consumer is asleep (or about to be) on wake_; producers notify it.
  alignas(64) std::atomic<bool> sleeping_{false};
  std::mutex wakeMu_;
  std::condition_variable wake_;
};

// The process-wide queue, made when the process starts.
Queue& DecisionQueue();

}  // namespace quarn::agent::decision
