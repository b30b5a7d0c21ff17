// engine/pool.hpp: the binary32 arithmetic of pooling. Element-wise steps
// run vectorised (each lane does the same single rounding as the scalar
// code); the sum of squares stays sequential in index order, because its
// result must be reproducible bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanet::pool {

// How the rows given to add_rows are stored: binary32, binary16 or
// bfloat16 elements, little-endian, at any alignment.
enum class RowFormat : std::uint8_t { F32, F16, BF16 };

// Whether add_rows widens rows of format with vector instructions on this
// processor (F32 always; BF16 with AVX2; F16 with AVX2 and F16C), and so
// reads a stored row as fast as a decoded copy of it. The answer is fixed
// for the process.
bool widens_in_vectors(RowFormat format) noexcept;

// acc[i] = (((acc[i] + r0[i]) + r1[i]) + ...) for the count rows in order,
// each widened exactly to binary32 (the bits decode_row gives). Blocks of
// columns stay in registers across all the rows, which also asks for the
// rows' cache lines side by side; the order of the additions of every
// element is the rows' order.
void add_rows(float* acc, const std::byte* const* rows, std::size_t count, std::size_t n,
              RowFormat format) noexcept;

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

// finish for up to finish_group rows at once (rows[s] the sum of counts[s]
// rows), with the same bits: the sums of squares, each sequential in index
// order, run side by side instead of one after another.
inline constexpr std::size_t finish_group = 8;
void finish_rows(float* const* rows, const std::size_t* counts, std::size_t m, std::size_t n,
                 bool normalize) noexcept;

}  // namespace corvanet::pool
