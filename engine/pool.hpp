// engine/pool.hpp: the binary32 arithmetic of pooling. Element-wise steps
// run vectorised (each lane does the same single rounding as the scalar
// code); the sum of squares stays sequential in index order, because its
// result must be reproducible bit for bit.
#pragma once

#include <cstddef>

namespace corvanet::pool {

// acc[i] = acc[i] + row[i]
void add_row(float* acc, const float* row, std::size_t n) noexcept;
// The same, reading the row's binary32 elements from bytes of any alignment.
void add_row_bytes(float* acc, const std::byte* row, std::size_t n) noexcept;
// acc[i] = acc[i] + row[i] for a row of stored binary16 elements, decoded
// and added in one pass: the conversion is exact, so the sums are those of
// decoding first and adding after.
void add_row_f16(float* acc, const std::byte* row, std::size_t n) noexcept;
// v[i] = v[i] / d, a true division.
void divide(float* v, std::size_t n, float d) noexcept;
// ((0 + v[0]*v[0]) + v[1]*v[1]) + ..., each product and sum rounded to binary32.
float sum_of_squares(const float* v, std::size_t n) noexcept;

// The norm used for normalisation: sqrt(sum of squares), floored at 1e-12
// (also when it is NaN).
float floored_norm(const float* v, std::size_t n) noexcept;

// The last steps of pooling a sum of count rows in place: divide by count
// converted to binary32 (no tokens: 0 / 0, NaN), then, for a non-empty row
// with normalize set, divide by the floored norm.
void finish(float* acc, std::size_t n, std::size_t count, bool normalize) noexcept;

}  // namespace corvanet::pool
