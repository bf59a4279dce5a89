#include "internal/adapter/blocklist/memory_store.h"

#include <functional>
#include <mutex>

namespace quarn::blocklist {

MemoryStore::MemoryStore(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

std::unique_ptr<MemoryStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

MemoryStore::Shard& MemoryStore::shardFor(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void MemoryStore::ClearBlock(const std::string& key) {
  Shard& s = shardFor(key);
  std::unique_lock lock(s.mu);
  s.data.erase(key);
}

int64_t MemoryStore::GetBlockCount(const std::string& key) {
  Shard& s = shardFor(key);
  std::shared_lock lock(s.mu);
  auto it = s.data.find(key);
  return it == s.data.end() ? 0 : it->second.Count;
}

domain::BlockStore::BlockState MemoryStore::GetBlockUntil(const std::string& key) {
  Shard& s = shardFor(key);
  std::unique_lock lock(s.mu);
  auto it = s.data.find(key);
  if (it == s.data.end() || domain::IsZero(it->second.BlockUntil)) return {};
  Record& r = it->second;
  if (clock_->Now().mono < r.mono) return {r.BlockUntil, true};
  r.BlockUntil = {};
  r.mono = {};
  r.Count = 0;
  return {};
}

void MemoryStore::RecordBlock(const std::string& key) {
  Shard& s = shardFor(key);
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.data.try_emplace(key);
  it->second.Count++;
  if (inserted) maybeSweepLocked(s);
}

void MemoryStore::SetBlockUntil(const std::string& key, domain::Instant until) {
  Shard& s = shardFor(key);
  base::ClockReading now = clock_->Now();
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.data.try_emplace(key);
  Record& r = it->second;
  r.BlockUntil = until;
  if (domain::IsZero(until)) {
    r.mono = {};
  } else {
    // The caller computed `until` from a wall reading just taken; carry the
    // same distance over to the monotonic clock.
    auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now.wall);
    r.mono = base::SaturatingAdd(now.mono, ahead);
  }
  if (inserted) maybeSweepLocked(s);
}

void MemoryStore::maybeSweepLocked(Shard& s) {
  if (s.data.size() < s.sweepAt) return;
  sweepLocked(s);
  // Amortised: the next sweep waits until the shard has doubled again.
  s.sweepAt = std::max<size_t>(1024, s.data.size() * 2);
}

void MemoryStore::sweepLocked(Shard& s) {
  // Only records that hold nothing go: a block count, even of an elapsed block
  // nobody observed yet, is state callers read.
  for (auto it = s.data.begin(); it != s.data.end();) {
    if (it->second.Count == 0 && domain::IsZero(it->second.BlockUntil)) {
      it = s.data.erase(it);
    } else {
      ++it;
    }
  }
  // Give back the bucket array a flood left behind.
  if (s.data.size() < s.data.bucket_count() / 4) s.data.rehash(0);
}

void MemoryStore::Sweep() {
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    sweepLocked(s);
  }
}

size_t MemoryStore::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.data.size();
  }
  return n;
}

}  // namespace quarn::blocklist
