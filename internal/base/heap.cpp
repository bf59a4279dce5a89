/*
 * Sets two glibc malloc thresholds; the shifts by 20 give MiB.
 */
#include "internal/base/heap.h"

#include <malloc.h>

namespace quarn::base {

void RetainLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace quarn::base
