// Bench-only preload library: counts the heap allocations of the process it
// is loaded into (LD_PRELOAD), for the proxy benchmark's "allocations per
// request". Every malloc, calloc, realloc, memalign-style call and free goes
// to the C library's own function; C++ new and delete count too, because
// libstdc++'s operator new and delete call malloc and free.
//
// The counters live in a file (QUARN_MALLOC_COUNT_FILE, created and sized
// here) mapped shared, so a script reads them before and after a load run
// without stopping the process: four little-endian 64-bit words, in this
// order: allocations, frees, reallocations, bytes asked for.
//
// Lock-free: one relaxed atomic add per call. The cache line they share is
// contended under load, so CPU figures of a run with this library loaded
// are not the process's own; the scripts measure those in a run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Counters {
  std::atomic<uint64_t> allocs, frees, reallocs, bytes;
};
static_assert(sizeof(Counters) == 32);

Counters fallback;  // until the file is mapped, and when it cannot be
Counters* counters = &fallback;

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);

MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
FreeFn realFree;
MemalignFn realMemalign;
MemalignFn realAlignedAlloc;
PosixMemalignFn realPosixMemalign;

// dlsym may itself call calloc before the real one is known: those few
// early blocks come from here and are never freed.
alignas(64) char early[16384];
size_t earlyUsed;

void* earlyAlloc(size_t n) {
  n = (n + 63) & ~size_t{63};
  if (earlyUsed + n > sizeof(early)) return nullptr;
  void* p = early + earlyUsed;
  earlyUsed += n;
  return p;
}

bool isEarly(void* p) { return p >= early && p < early + sizeof(early); }

bool resolving;

void resolve() {
  if (realMalloc || resolving) return;
  resolving = true;
  realCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  realMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  realRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  realFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  realMemalign = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "memalign"));
  realAlignedAlloc = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
  realPosixMemalign = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
  resolving = false;
}

void counted(size_t n) {
  counters->allocs.fetch_add(1, std::memory_order_relaxed);
  counters->bytes.fetch_add(n, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounters() {
  resolve();
  const char* path = std::getenv("QUARN_MALLOC_COUNT_FILE");
  if (!path || !*path) return;
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, sizeof(Counters)) == 0) {
    void* m = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      std::memset(m, 0, sizeof(Counters));
      counters = static_cast<Counters*>(m);
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  resolve();
  if (!realMalloc) return earlyAlloc(n);
  counted(n);
  return realMalloc(n);
}

void* calloc(size_t count, size_t size) {
  resolve();
  if (!realCalloc) {
    void* p = earlyAlloc(count * size);  // static storage: already zero
    return p;
  }
  counted(count * size);
  return realCalloc(count, size);
}

void* realloc(void* p, size_t n) {
  resolve();
  if (isEarly(p)) {
    void* q = malloc(n);
    const size_t left = static_cast<size_t>(early + sizeof(early) - static_cast<char*>(p));
    if (q) std::memcpy(q, p, n < left ? n : left);
    return q;
  }
  counters->reallocs.fetch_add(1, std::memory_order_relaxed);
  if (!p) counted(n);
  return realRealloc(p, n);
}

void free(void* p) {
  if (!p || isEarly(p)) return;
  resolve();
  counters->frees.fetch_add(1, std::memory_order_relaxed);
  realFree(p);
}

void* memalign(size_t align, size_t n) {
  resolve();
  counted(n);
  return realMemalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  resolve();
  counted(n);
  return realAlignedAlloc(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  resolve();
  counted(n);
  return realPosixMemalign(out, align, n);
}

}  // extern "C"
