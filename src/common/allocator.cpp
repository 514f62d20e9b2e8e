#include "common/allocator.h"

#include <malloc.h>

namespace tallyfern {

void keep_large_buffers_in_heap() {
  // Screenshot-sized buffers (up to a few megabytes) stay in the heap and are reused; the
  // full-screen frames of a capture are larger and still go back to the system at once.
  constexpr int kLimit = 16 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLimit);
  mallopt(M_TRIM_THRESHOLD, 2 * kLimit);
}

}  // namespace tallyfern
