#include "capture/row_filter.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tallyfern {

namespace {

// How far a filtered byte is from zero, read as a signed value: the smaller of the byte and its
// negation, both taken modulo 256.
inline std::uint8_t magnitude(std::uint8_t filtered) {
  return std::min<std::uint8_t>(filtered, static_cast<std::uint8_t>(-filtered));
}

// PNG's predictor: whichever of left, above and above-left is closest to left + above -
// above-left, in that order of preference.
inline std::uint8_t paeth_predictor(std::int16_t left, std::int16_t above,
                                    std::int16_t above_left) {
  const std::int16_t to_left = static_cast<std::int16_t>(std::abs(above - above_left));
  const std::int16_t to_above = static_cast<std::int16_t>(std::abs(left - above_left));
  const std::int16_t to_above_left =
      static_cast<std::int16_t>(std::abs(left + above - 2 * above_left));
  const std::int16_t best = to_left <= to_above && to_left <= to_above_left ? left
                            : to_above <= to_above_left                     ? above
                                                                            : above_left;
  return static_cast<std::uint8_t>(best);
}

using Sums = std::array<std::uint32_t, 5>;

// Adds the cost of every filter for `count` bytes of a row, whose left neighbours are in `left`
// and `above_left` (the bytes one pixel back, or zeros). All five are worked out in one
// pass without branches, so that the compiler can do many bytes at once: a screenshot has a
// few thousand rows of several kilobytes each.
void add_costs(const std::uint8_t* row, const std::uint8_t* previous, const std::uint8_t* left,
               const std::uint8_t* above_left, std::size_t count, Sums& sums) {
  std::uint32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t x = row[i];
    const std::uint8_t a = left[i];
    const std::uint8_t b = previous[i];
    const std::uint8_t mean = static_cast<std::uint8_t>((a & b) + ((a ^ b) >> 1));
    none += magnitude(x);
    sub += magnitude(static_cast<std::uint8_t>(x - a));
    up += magnitude(static_cast<std::uint8_t>(x - b));
    average += magnitude(static_cast<std::uint8_t>(x - mean));
    paeth += magnitude(static_cast<std::uint8_t>(x - paeth_predictor(a, b, above_left[i])));
  }
  sums[0] += none;
  sums[1] += sub;
  sums[2] += up;
  sums[3] += average;
  sums[4] += paeth;
}

}  // namespace

RowFilter choose_row_filter(const std::uint8_t* row, const std::uint8_t* previous,
                            std::size_t length, unsigned bytes_per_pixel) {
  Sums sums{};
  const std::size_t head = std::min<std::size_t>(bytes_per_pixel, length);
  static constexpr std::array<std::uint8_t, 16> kZeros{};
  // The first pixel has nothing to its left; a PNG pixel is at most 8 bytes.
  add_costs(row, previous, kZeros.data(), kZeros.data(), head, sums);
  add_costs(row + head, previous + head, row, previous, length - head, sums);
  const auto best = std::min_element(sums.begin(), sums.end());
  return static_cast<RowFilter>(best - sums.begin());
}

}  // namespace tallyfern
