#include "common/allocator.h"

#include <malloc.h>

namespace tallyfern {

void return_large_buffers_promptly() {
  // A fixed threshold: glibc would otherwise raise it to the size of the largest buffer freed
  // so far (a captured frame), and everything below that would stay in the heap.
  constexpr int kMappedFrom = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
}

void return_free_memory() {
  malloc_trim(0);
}

}  // namespace tallyfern
