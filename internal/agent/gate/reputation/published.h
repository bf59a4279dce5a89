// A published state: an immutable value that writers replace whole and any
// number of readers use without a lock and without touching a shared counter.
//
// Why not std::atomic<std::shared_ptr>: in libstdc++ 12 its load takes a
// spin lock and bumps the shared reference count, so parallel readers fight
// over one cache line (a lookup on 8 threads costs microseconds instead of
// nanoseconds; see bench/iprep_bench.cpp).
//
// How: each reading thread announces the state it reads in a slot of its own
// (a hazard slot); a writer swaps the pointer, then frees each retired state
// that no slot announces. A state still being read stays on the retired list
// until a later Publish (or the destructor) finds it free.
//
// The announcement must be seen by a writer before the reader trusts its
// pointer: a store-load fence between the two. Readers are many and writers
// rare, so the fence is asymmetric where the kernel offers it: a reader
// orders its store only against the compiler, and a writer makes every
// thread of the process run a full fence (membarrier, private expedited)
// before it looks at the slots. Where membarrier is not available, readers
// fence themselves (an atomic exchange, some 20 cycles a read).
//
// Read may be nested (a reader may read another published state inside) up
// to kMaxNesting levels. Publish calls are serialised among themselves. The
// owner destroys the value only when no reader can still call Read.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn::agent::gate::reputation {

namespace published_detail {

inline constexpr int kMaxNesting = 4;

struct alignas(64) hazardSlots {
  std::atomic<const void*> ptr[kMaxNesting] = {};
  std::atomic<bool> inUse{false};
  hazardSlots* next = nullptr;  // registry link, never changed once set
};

// The calling thread's slots, its current nesting depth and whether the
// process runs with asymmetric fences. Set up by the thread's first read;
// the pointer is constant-initialised, so reading it costs one
// thread-local load.
struct threadState {
  hazardSlots* slots;
  int depth;
  bool asymmetric;
};
inline thread_local threadState* t_state = nullptr;
threadState* registerThread();

inline threadState* currentThread() {
  threadState* t = t_state;
  return t != nullptr ? t : registerThread();
}

// True when readers may order their announcements against the compiler
// only (registered once per process; the same answer from then on).
bool asymmetricFences();
// A full fence on every thread of the process (with asymmetric fences), or
// on the caller (without).
void heavyFence();

// True when some thread's slot announces p.
bool anySlotHolds(const void* p);

}  // namespace published_detail

template <class T>
class publishedState {
 public:
  explicit publishedState(std::unique_ptr<const T> initial = nullptr) : current_(initial.release()) {}
  ~publishedState() {
    delete current_.load();
    // retired_ frees itself.
  }
  publishedState(const publishedState&) = delete;
  publishedState& operator=(const publishedState&) = delete;

  // Calls f(const T*) with the current state (nullptr when none) and returns
  // its result. The state stays valid until f returns.
  template <class F>
  auto Read(F&& f) const {
    published_detail::threadState* t = published_detail::currentThread();
    int level = t->depth++;
    if (level >= published_detail::kMaxNesting) std::abort();  // a programming error, never data-driven
    std::atomic<const void*>& slot = t->slots->ptr[level];
    const T* p = current_.load(std::memory_order_acquire);
    for (;;) {
      if (t->asymmetric) {
        // The writer's heavyFence stands in for the other half.
        slot.store(p, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
      } else {
        slot.store(p, std::memory_order_seq_cst);
      }
      const T* again = current_.load(std::memory_order_seq_cst);
      if (again == p) break;
      p = again;
    }
    struct release {
      std::atomic<const void*>& slot;
      int& depth;
      ~release() {
        slot.store(nullptr, std::memory_order_release);
        --depth;
      }
    } guard{slot, t->depth};
    return f(p);
  }

  // Makes next the current state. The previous one is freed as soon as no
  // reader holds it.
  void Publish(std::unique_ptr<const T> next) {
    std::lock_guard lock(writeMu_);
    const T* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    if (old != nullptr) retired_.emplace_back(old);
    // Every reader that announced a retired state before this point is seen
    // below; every later reader finds the new pointer and announces that.
    published_detail::heavyFence();
    std::erase_if(retired_, [](const std::unique_ptr<const T>& r) {
      return !published_detail::anySlotHolds(r.get());
    });
  }

  // States published but not yet freed (tests).
  size_t RetiredForTest() {
    std::lock_guard lock(writeMu_);
    return retired_.size();
  }

 private:
  std::atomic<const T*> current_;
  std::mutex writeMu_;
  std::vector<std::unique_ptr<const T>> retired_;  // guarded by writeMu_
};

}  // namespace quarn::agent::gate::reputation
