// An allocator for objects made and dropped at a high rate (one per request)
// that are too large for malloc's per-thread caches: each thread keeps up
// to kKept freed blocks of the size for its next allocation instead of
// giving them back. A block freed on another thread joins that thread's
// blocks. Single objects only; arrays go to operator new as usual. Meant
// for std::allocate_shared, which allocates one block of object and count.
#pragma once

#include <cstddef>
#include <new>

namespace quarn::base {

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kKept = 16;

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1 && !tGone) {
      Blocks& b = tBlocks;
      if (b.n > 0) return static_cast<T*>(b.block[--b.n]);
    }
    return static_cast<T*>(fresh(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && !tGone) {
      Blocks& b = tBlocks;
      if (b.n < kKept) {
        b.block[b.n++] = p;
        return;
      }
    }
    release(p, n * sizeof(T));
  }

  // Blocks this thread keeps now (for tests).
  static std::size_t Kept() { return tGone ? 0 : tBlocks.n; }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static void* fresh(std::size_t bytes) {
    if constexpr (kOverAligned) return ::operator new(bytes, std::align_val_t(alignof(T)));
    return ::operator new(bytes);
  }
  static void release(void* p, std::size_t bytes) noexcept {
    if constexpr (kOverAligned) {
      ::operator delete(p, bytes, std::align_val_t(alignof(T)));
    } else {
      ::operator delete(p, bytes);
    }
  }

  struct Blocks {
    void* block[kKept];
    std::size_t n = 0;
    ~Blocks() {
      // Blocks freed on this thread after this runs (at its exit) go back
      // to operator delete.
      tGone = true;
      for (std::size_t i = 0; i < n; ++i) release(block[i], sizeof(T));
    }
  };
  static inline thread_local bool tGone = false;
  static inline thread_local Blocks tBlocks;
};

}  // namespace quarn::base
