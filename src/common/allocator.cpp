#include "common/allocator.h"

#include <malloc.h>

namespace tallyfern {

void keep_large_buffers_in_heap() {
  constexpr int kLimit = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLimit);
  mallopt(M_TRIM_THRESHOLD, 2 * kLimit);
}

}  // namespace tallyfern
