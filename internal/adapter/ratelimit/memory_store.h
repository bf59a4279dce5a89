// In-memory rate store: fixed-window request counters, and login counters
// with a lock-out. Buckets are keyed by scope, one NUL byte, and key.
//
// Safe for concurrent use: buckets are spread over shards by scope and key,
// each shard with its own lock; every operation is atomic by itself. Buckets
// whose window and lock-out have both ended behave exactly like absent ones,
// so they are swept as the store grows: a flood of distinct keys cannot grow
// memory without bound.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/domain/types.h"

namespace quarn::ratelimit {

class MemoryStore final : public domain::RateLimitStore {
 public:
  explicit MemoryStore(std::shared_ptr<base::Clock> clock = base::SystemClock());

  // A limit or window of 0 or less always allows and leaves no bucket.
  bool Allow(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec) override;
  bool AllowLogin(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec,
                  int64_t lockoutSec) override;
  void Unblock(const std::string& scope, const std::string& key) override;
  // Deletes every bucket of the scope, and of every scope that begins with it
  // followed by a NUL byte (sub-scopes).
  void ClearLoginScope(const std::string& scope);

  // Drops buckets whose window and lock-out have ended. Runs by itself as the
  // store grows; exposed for tests and benchmarks.
  void Sweep();
  size_t Size() const;

 private:
  using Mono = std::chrono::steady_clock::time_point;
  struct Bucket {
    int64_t Count = 0;
    Mono WindowEnd{};
    Mono LockedUntil{};  // zero: no lock-out
  };
  // Many small shards: a shard's sweep and its table's growth each walk the
  // whole shard under its lock, on the request that triggers them, so the
  // shards are kept small enough (a flood of a million live keys leaves
  // about a thousand a shard) that neither holds a request up for long.
  static constexpr size_t kShards = 1024;
  // A shard is first swept at this size (the store as a whole at 64k keys).
  static constexpr size_t kSweepFloor = 64;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Bucket> data;
    size_t sweepAt = kSweepFloor;
  };

  static const std::string& compositeKey(const std::string& scope, const std::string& key);
  Shard& shardFor(const std::string& composite);
  void maybeSweepLocked(Shard& s, Mono now);
  static void sweepLocked(Shard& s, Mono now);

  std::shared_ptr<base::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

std::unique_ptr<MemoryStore> NewMemoryStore();

}  // namespace quarn::ratelimit
