#include "internal/base/heap.h"

#include <malloc.h>

namespace quarn::base {

bool RetainLargeBuffers() {
  constexpr int kMmapThreshold = 32 << 20;
  constexpr int kTrimThreshold = 64 << 20;
  bool ok = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  return mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1 && ok;
}

}  // namespace quarn::base
