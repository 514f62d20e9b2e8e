#include "common/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace tallyfern {

namespace {

// The size of a huge page on x86-64 and on 64-bit ARM with 4-KB pages; a buffer smaller than
// one gains nothing from the advice.
constexpr std::size_t kHugePage = std::size_t{2} * 1024 * 1024;

constexpr std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

void return_large_buffers_promptly() {
  // A fixed threshold: glibc would otherwise raise it to the size of the largest buffer freed
  // so far (a captured frame), and everything below that would stay in the heap.
  constexpr int kMappedFrom = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
}

void return_free_memory() {
  malloc_trim(0);
}

void* allocate_large_buffer(std::size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = round_up(bytes, kHugePage);
  // One huge page more than needed, so that an aligned start can be cut out of it.
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = round_up(base, kHugePage);
  if (const std::size_t head = start - base; head != 0) munmap(mapped, head);
  if (const std::size_t tail = base + length + kHugePage - (start + length); tail != 0) {
    munmap(reinterpret_cast<void*>(start + length), tail);
  }
  auto* buffer = reinterpret_cast<void*>(start);
  madvise(buffer, length, MADV_HUGEPAGE);  // advice only: a kernel without huge pages ignores it
  return buffer;
}

void free_large_buffer(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(buffer);
    return;
  }
  munmap(buffer, round_up(bytes, kHugePage));
}

}  // namespace tallyfern
