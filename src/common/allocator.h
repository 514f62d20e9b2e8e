#pragma once

namespace tallyfern {

// The program moves screenshots of a few hundred kilobytes around (capture, queue, uploads).
// glibc maps each such buffer afresh and faults its pages in again; keeping buffers up to
// 16 MiB in the heap avoids that churn. Call once at process start.
void keep_large_buffers_in_heap();

// Hands the heap's free pages back to the system. A capture needs tens of megabytes for a few
// hundred milliseconds once per block; without this the program would keep them all day.
void return_free_memory();

}  // namespace tallyfern
