#include "capture/row_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tallyfern {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t length, std::mt19937& random) {
  Bytes out(length);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Each filter's prediction for byte i, straight from the PNG format's definition.
int predicted(RowFilter filter, const Bytes& row, const Bytes& above, std::size_t i, unsigned bpp) {
  const int a = i >= bpp ? row[i - bpp] : 0;
  const int b = above[i];
  const int c = i >= bpp ? above[i - bpp] : 0;
  switch (filter) {
    case RowFilter::None: return 0;
    case RowFilter::Sub: return a;
    case RowFilter::Up: return b;
    case RowFilter::Average: return (a + b) / 2;
    case RowFilter::Paeth: return paeth(a, b, c);
  }
  return 0;
}

RowFilter reference_choice(const Bytes& row, const Bytes& above, unsigned bpp) {
  constexpr std::array kAll{RowFilter::None, RowFilter::Sub, RowFilter::Up, RowFilter::Average,
                            RowFilter::Paeth};
  RowFilter best = RowFilter::None;
  long best_sum = -1;
  for (RowFilter filter : kAll) {
    long sum = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      sum += std::abs(static_cast<std::int8_t>(row[i] - predicted(filter, row, above, i, bpp)));
    }
    if (best_sum < 0 || sum < best_sum) {
      best = filter;
      best_sum = sum;
    }
  }
  return best;
}

RowFilter chosen(const Bytes& row, const Bytes& above, unsigned bpp) {
  return choose_row_filter(row.data(), above.data(), row.size(), bpp);
}

TEST(RowFilter, PicksTheFilterThatObviouslyFits) {
  std::mt19937 random(11);
  const Bytes above = random_bytes(40, random);
  Bytes one_colour;
  for (int i = 0; i < 10; ++i) one_colour.insert(one_colour.end(), {10, 200, 30, 90});
  // One colour across the row: every byte after the first pixel equals its left neighbour.
  EXPECT_EQ(chosen(one_colour, above, 4), RowFilter::Sub);
  // The same row again: every byte equals the one above.
  EXPECT_EQ(chosen(above, above, 4), RowFilter::Up);
  // Zeros cost nothing unfiltered and nothing as differences to the left: the tie goes to the
  // simpler filter.
  EXPECT_EQ(chosen(Bytes(40, 0), above, 4), RowFilter::None);
}

TEST(RowFilter, AgreesWithTheFormatsDefinitionOnRandomRows) {
  std::mt19937 random(2024);
  for (unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (std::size_t pixels : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{333}}) {
      for (int round = 0; round < 20; ++round) {
        const Bytes above = random_bytes(pixels * bpp, random);
        Bytes row = random_bytes(pixels * bpp, random);
        // Rows close to their neighbours, as in real pictures, make the filters compete.
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (round % 2 == 1) row[i] = static_cast<std::uint8_t>(above[i] + random() % 5);
        }
        EXPECT_EQ(chosen(row, above, bpp), reference_choice(row, above, bpp))
            << bpp << " bytes per pixel, " << pixels << " pixels, round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace tallyfern
