/*
 * Counts calls per scope and key in fixed windows of monotonic time, and for logins adds a
 * lock-out once the limit is passed. Both kinds of call join scope and key into one string, hash
 * it to a shard, and read and update the bucket under that shard's lock. Creating a bucket may
 * also sweep its shard, which drops buckets that no longer affect an answer.
 */
#include "internal/adapter/ratelimit/memory_store.h"

#include <functional>

namespace quarn::ratelimit {

MemoryStore::MemoryStore(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

std::unique_ptr<MemoryStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

// The composite key is built in a per-thread buffer that keeps its capacity,
// so a call on an existing bucket allocates nothing.
const std::string& MemoryStore::compositeKey(const std::string& scope, const std::string& key) {
  // The returned reference points at this buffer, so the next call on the same thread overwrites
  // it: finish with one key before building another.
  thread_local std::string k;
  k.assign(scope);
  // Without the separator, scope "ab" with key "c" and scope "a" with key "bc" would share a
  // bucket. ClearLoginScope relies on it too.
  k.push_back('\0');
  k.append(key);
  return k;
}

MemoryStore::Shard& MemoryStore::shardFor(const std::string& composite) {
  return shards_[std::hash<std::string>{}(composite) % kShards];
}

bool MemoryStore::Allow(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec) {
  if (limit <= 0 || windowSec <= 0) return true;
  const std::string& k = compositeKey(scope, key);
  Shard& s = shardFor(k);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.data.try_emplace(k);
  Bucket& b = it->second;
  Mono now = clock_->Now().mono;
  if (now > b.WindowEnd) {
    b.Count = 0;
    b.WindowEnd = base::SaturatingAdd(now, base::SaturatingSeconds(windowSec));
  }
  // Refused calls count as well, but do not move the window's end: with limit 3 the fourth call
  // makes 4 and is refused.
  b.Count++;
  bool allowed = b.Count <= limit;
  // Runs after WindowEnd is set, since a bucket still at its zero values would look finished and
  // be swept.
  if (inserted) maybeSweepLocked(s, now);
  return allowed;
}

bool MemoryStore::AllowLogin(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec,
                             int64_t lockoutSec) {
  if (limit <= 0 || windowSec <= 0) return true;
  const std::string& k = compositeKey(scope, key);
  Shard& s = shardFor(k);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.data.try_emplace(k);
  Bucket& b = it->second;
  Mono now = clock_->Now().mono;
  // Returns before counting, so attempts during a lock-out do not prolong it.
  if (b.LockedUntil != Mono{} && now < b.LockedUntil) return false;
  if (now > b.WindowEnd) {
    b.Count = 0;
    b.LockedUntil = {};
    b.WindowEnd = base::SaturatingAdd(now, base::SaturatingSeconds(windowSec));
  }
  b.Count++;
  bool allowed = b.Count <= limit;
  // The count is kept, so a lock-out that ends inside the window starts again on the next call.
  if (!allowed && lockoutSec > 0) b.LockedUntil = base::SaturatingAdd(now, base::SaturatingSeconds(lockoutSec));
  if (inserted) maybeSweepLocked(s, now);
  return allowed;
}

void MemoryStore::Unblock(const std::string& scope, const std::string& key) {
  const std::string& k = compositeKey(scope, key);
  Shard& s = shardFor(k);
  std::lock_guard lock(s.mu);
  s.data.erase(k);
}

void MemoryStore::ClearLoginScope(const std::string& scope) {
  std::string prefix = scope;
  prefix.push_back('\0');
  // Hashing spreads a scope over the shards, so each one is searched, locked one at a time.
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.data.begin(); it != s.data.end();) {
      if (it->first.size() >= prefix.size() && it->first.compare(0, prefix.size(), prefix) == 0) {
        it = s.data.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void MemoryStore::maybeSweepLocked(Shard& s, Mono now) {
  if (s.data.size() < s.sweepAt) return;
  sweepLocked(s, now);
  // With 50 buckets left the next sweep comes at 100; with 10 left, at the floor of 64.
  s.sweepAt = std::max(kSweepFloor, s.data.size() * 2);
}

void MemoryStore::sweepLocked(Shard& s, Mono now) {
  // A bucket whose window has ended (strictly after) and that is not locked
  // is reset by its next call exactly as a new bucket would start.
  for (auto it = s.data.begin(); it != s.data.end();) {
    const Bucket& b = it->second;
    // Must match the lock-out test in AllowLogin, or a sweep could end a lock-out early.
    bool locked = b.LockedUntil != Mono{} && now < b.LockedUntil;
    if (now > b.WindowEnd && !locked) {
      it = s.data.erase(it);
    } else {
      ++it;
    }
  }
  // Give back the bucket array a flood left behind.
  if (s.data.size() < s.data.bucket_count() / 4) s.data.rehash(0);
}

void MemoryStore::Sweep() {
  Mono now = clock_->Now().mono;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    sweepLocked(s, now);
  }
}

size_t MemoryStore::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.data.size();
  }
  return n;
}

}  // namespace quarn::ratelimit
