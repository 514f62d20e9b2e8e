#include "common/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tallyfern {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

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

TEST(LargeBuffer, AVectorGrowsAndKeepsItsContents) {
  std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>> pixels(3 * kMiB, 7);
  pixels.resize(9 * kMiB, 9);
  EXPECT_EQ(pixels[3 * kMiB - 1], 7);
  EXPECT_EQ(pixels[3 * kMiB], 9);
  EXPECT_EQ(pixels.back(), 9);
}

}  // namespace
}  // namespace tallyfern
