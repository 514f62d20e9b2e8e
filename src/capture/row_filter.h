#pragma once

#include <cstddef>
#include <cstdint>

namespace tallyfern {

// The five ways PNG can predict a row's bytes from bytes already written.
enum class RowFilter : std::uint8_t { None, Sub, Up, Average, Paeth };

// The filter that leaves the smallest sum of absolute differences (each filtered byte read as a
// signed value) for one row, the usual guess at what compresses best; a tie goes to the simpler
// filter. `row` and `previous` hold `length` bytes; `previous` is the row above, all zeros for
// the first row. `bytes_per_pixel` is at least 1.
RowFilter choose_row_filter(const std::uint8_t* row, const std::uint8_t* previous,
                            std::size_t length, unsigned bytes_per_pixel);

}  // namespace tallyfern
