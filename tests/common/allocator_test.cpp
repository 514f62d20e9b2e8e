#include "common/allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tallyfern {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kHugePage = 2 * kMiB;

// True when some page of [start, start + bytes) is mapped in this process: mincore answers
// ENOMEM only for a page that is not.
bool any_page_mapped(std::uintptr_t start, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  for (std::uintptr_t at = start; at < start + bytes; at += page) {
    if (::mincore(reinterpret_cast<void*>(at), page, &resident) == 0 || errno != ENOMEM) {
      return true;
    }
  }
  return false;
}

// The size of everything this process has mapped, in kB (VmSize). Read with plain system calls
// so that reading it maps nothing itself.
std::size_t mapped_kb() {
  char text[16 * 1024] = {};
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t length = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, text + length, sizeof(text) - 1 - length)) > 0) {
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  const char* field = std::strstr(text, "VmSize:");
  return field != nullptr ? std::strtoull(field + 7, nullptr, 10) : 0;
}

// Each buffer is written from its first byte to its last and freed; a mapping cut too short, or
// an unmapping that reaches past the buffer, would fault here or in the next round.
TEST(LargeBuffer, EverySizeIsWholeAndLargeOnesAreAlignedForHugePages) {
  for (int round = 0; round < 3; ++round) {
    for (std::size_t bytes : {std::size_t{1}, 2 * kMiB - 1, 2 * kMiB, 5 * kMiB + 3, 8 * kMiB}) {
      void* buffer = allocate_large_buffer(bytes);
      ASSERT_NE(buffer, nullptr);
      if (bytes >= 2 * kMiB) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % (2 * kMiB), 0u) << bytes;
      }
      std::memset(buffer, 0xa5, bytes);
      EXPECT_EQ(static_cast<unsigned char*>(buffer)[bytes - 1], 0xa5);
      free_large_buffer(buffer, bytes);
    }
  }
}

// A freed large buffer goes back to the system whole: the huge pages it was rounded up to, and
// the slack cut away to align it (given back when it was made). Nothing else maps or unmaps
// between the two readings: this thread does no heap work there and the test runs no others.
TEST(LargeBuffer, AFreedBufferLeavesNothingOfItsMappingBehind) {
  for (std::size_t bytes : {kHugePage, kHugePage + 1, 5 * kMiB + 3, 48 * kMiB}) {
    // What the allocator keeps mapped: the request rounded up to whole huge pages.
    const std::size_t kept = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t before = mapped_kb();
    void* buffer = allocate_large_buffer(bytes);
    std::memset(buffer, 0x5a, bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    const bool mapped_in_use = any_page_mapped(start, kept);
    free_large_buffer(buffer, bytes);
    const bool mapped_after_free = any_page_mapped(start, kept);
    const std::size_t after = mapped_kb();

    ASSERT_NE(before, 0u) << "no VmSize in /proc/self/status";
    EXPECT_TRUE(mapped_in_use) << bytes;
    EXPECT_FALSE(mapped_after_free) << bytes;
    EXPECT_EQ(after, before) << bytes;
  }
}

TEST(LargeBuffer, AVectorGrowsAndKeepsItsContents) {
  std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>> pixels(3 * kMiB, 7);
  pixels.resize(9 * kMiB, 9);
  EXPECT_EQ(pixels[3 * kMiB - 1], 7);
  EXPECT_EQ(pixels[3 * kMiB], 9);
  EXPECT_EQ(pixels.back(), 9);
}

}  // namespace
}  // namespace tallyfern
