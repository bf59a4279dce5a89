// SnapshotHolder<T>: one current immutable value, replaced by Publish and
// read by Load from any number of threads without a shared lock or a shared
// reference count on the read path.
//
// Load returns a shared_ptr snapshot that stays valid for as long as the
// caller keeps it, across a Publish. Each thread caches the current value in
// a thread-local pin (its own control block), checked against the holder's
// version counter: a Load costs one acquire read of the counter and one
// uncontended increment of the pin's count. The first Load after a Publish
// takes the holder's mutex once per thread. A replaced value is freed once
// the last snapshot of it is dropped and every thread that cached it has
// loaded again (a thread's pin counts as one reader until its next Load).
// Publish is serialised by the mutex; it never waits for readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn::agent::runtime {

template <class T>
class SnapshotHolder {
 public:
  explicit SnapshotHolder(std::shared_ptr<const T> initial = nullptr)
      : id_(nextHolderID().fetch_add(1, std::memory_order_relaxed)), current_(std::move(initial)) {}
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;

  std::shared_ptr<const T> Load() const {
    const uint64_t v = version_.load(std::memory_order_acquire);
    Entry& e = cacheEntry();
    if (e.version != v || !e.pin) refresh(e);
    if (!e.pin->value) return nullptr;
    return std::shared_ptr<const T>(e.pin, e.pin->value.get());
  }

  void Publish(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(current_, std::move(next));
      version_.fetch_add(1, std::memory_order_release);
    }
    // old is released here, outside the lock.
  }

 private:
  struct Pin {
    std::shared_ptr<const T> value;
  };
  struct Entry {
    uint64_t holder = 0;
    uint64_t version = ~uint64_t{0};
    std::shared_ptr<Pin> pin;
  };
  // Holders a thread has read recently; a holder that is gone leaves its
  // entry until it is evicted (the oldest goes when the list is full).
  static constexpr size_t kCacheEntries = 8;

  static std::atomic<uint64_t>& nextHolderID() {
    static std::atomic<uint64_t> id{1};
    return id;
  }
  static std::vector<Entry>& threadCache() {
    thread_local std::vector<Entry> cache;
    return cache;
  }
  Entry& cacheEntry() const {
    auto& cache = threadCache();
    for (auto& e : cache)
      if (e.holder == id_) return e;
    if (cache.size() >= kCacheEntries) cache.erase(cache.begin());
    cache.push_back(Entry{id_, ~uint64_t{0}, nullptr});
    return cache.back();
  }
  void refresh(Entry& e) const {
    auto pin = std::make_shared<Pin>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      pin->value = current_;
      e.version = version_.load(std::memory_order_relaxed);
    }
    e.pin = std::move(pin);
  }

  const uint64_t id_;
  alignas(64) std::atomic<uint64_t> version_{0};
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_;
};

}  // namespace quarn::agent::runtime
