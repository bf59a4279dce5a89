// In-memory temporary-block store: per key, how often it was blocked and until
// when it is blocked.
//
// Safe for concurrent use: keys are spread over shards, each with its own
// reader/writer lock; every operation is atomic by itself (a sequence of them
// is not). Entries stay until cleared, except that records holding nothing
// (count 0 and no running block) are swept now and then, so a stream of
// one-off keys cannot grow memory without bound.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/domain/types.h"

namespace quarn::blocklist {

class MemoryStore final : public domain::BlockStore {
 public:
  explicit MemoryStore(std::shared_ptr<base::Clock> clock = base::SystemClock());

  void ClearBlock(const std::string& key) override;
  int64_t GetBlockCount(const std::string& key) override;
  // A block that has run out is lifted when observed, and the key's count restarts at 0.
  BlockState GetBlockUntil(const std::string& key) override;
  void RecordBlock(const std::string& key) override;
  // Stores the instant as given; the zero instant lifts a block without touching the count.
  void SetBlockUntil(const std::string& key, domain::Instant until) override;

  // Drops records that hold nothing. Runs by itself as the store grows; exposed for tests.
  void Sweep();
  size_t Size() const;

 private:
  struct Record {
    int64_t Count = 0;
    domain::Instant BlockUntil{};                // as given; zero: no block
    std::chrono::steady_clock::time_point mono;  // BlockUntil on the monotonic clock
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Record> data;
    size_t sweepAt = 1024;  // size that triggers the next sweep
  };
  static constexpr size_t kShards = 64;

  Shard& shardFor(const std::string& key);
  void maybeSweepLocked(Shard& s);
  static void sweepLocked(Shard& s);

  std::shared_ptr<base::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

std::unique_ptr<MemoryStore> NewMemoryStore();

}  // namespace quarn::blocklist
