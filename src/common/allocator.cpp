#include "common/allocator.h"

#include <malloc.h>

namespace tallyfern {

void keep_large_buffers_in_heap() {
  // Buffers up to 16 MiB (screenshots, a captured frame) stay in the heap and are reused;
  // anything larger still goes back to the system as soon as it is freed.
  constexpr int kLimit = 16 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLimit);
  mallopt(M_TRIM_THRESHOLD, 2 * kLimit);
}

void return_free_memory() {
  malloc_trim(0);
}

}  // namespace tallyfern
