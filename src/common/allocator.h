#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace tallyfern {

// The program runs all day and only now and then needs a large buffer: a captured frame once
// per block, the queued screenshots when the list changes, an upload. Buffers of a megabyte or
// more are mapped for their own use and go back to the system as soon as they are freed,
// instead of staying in the heap for the rest of the day. Call once at process start.
void return_large_buffers_promptly();

// Hands the heap's free pages back to the system, in every thread's arena. Called after the
// work that needs tens of megabytes for a moment: a capture, a sync pass.
void return_free_memory();

// A buffer of several megabytes that lives for a moment (a captured frame, the images made from
// it) is mapped on its own, aligned for huge pages and advised to use them, and unmapped when
// freed. The kernel then fills it a few large pages at a time: touching a fresh frame page by
// page costs thousands of page faults, far more than the work done on its pixels. Smaller
// buffers come from the heap. Without huge pages the buffer works the same, page by page.
void* allocate_large_buffer(std::size_t bytes);
void free_large_buffer(void* buffer, std::size_t bytes) noexcept;

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(allocate_large_buffer(count * sizeof(T)));
  }
  void deallocate(T* buffer, std::size_t count) noexcept {
    free_large_buffer(buffer, count * sizeof(T));
  }

  friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator&) = default;
};

}  // namespace tallyfern
