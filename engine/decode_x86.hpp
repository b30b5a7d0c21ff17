// engine/decode_x86.hpp: the fenced x86-64 vector kernels behind decode_row.
// Each needs the processor feature named in its suffix; the caller checks it.
#pragma once

#include <cstddef>

namespace corvanet::detail {

// Binary16 rows by vcvtph2ps; needs F16C.
void f16_row_f16c(const std::byte* src, std::size_t count, float* out) noexcept;

// Each converts the longest prefix of src whose length is a multiple of its
// block (8 elements) and returns how many elements it converted; the caller
// finishes the tail with the scalar rule. src may have any alignment.
std::size_t bf16_block_avx2(const std::byte* src, std::size_t count, float* out) noexcept;
std::size_t i32_block_avx2(const std::byte* src, std::size_t count, float* out) noexcept;
std::size_t i16_block_avx2(const std::byte* src, std::size_t count, float* out) noexcept;
std::size_t i8_block_avx2(const std::byte* src, std::size_t count, float* out) noexcept;
std::size_t u8_block_avx2(const std::byte* src, std::size_t count, float* out) noexcept;

}  // namespace corvanet::detail
