#pragma once

namespace tallyfern {

// The program moves screenshots of a few hundred kilobytes around every second (capture,
// queue reads, data URLs). glibc maps each such buffer afresh and faults its pages in again;
// keeping buffers up to 16 MiB in the heap avoids that churn. Call once at process start.
void keep_large_buffers_in_heap();

}  // namespace tallyfern
