// engine/decode.hpp: decoding stored elements of each DataType to binary32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "errors.hpp"
#include "data_type.hpp"

namespace corvanet {

// One element. For every type but U8 and BOOL, bytes.size() must equal the
// element width; U8 and BOOL use the first byte. bytes is never empty.
std::expected<float, EmbedError> decode_element(DataType type, std::span<const std::byte> bytes);

// Cuts bytes into elements from the front (a short final chunk fails for the
// fixed-width types) and decodes each in order.
std::expected<std::vector<float>, EmbedError> decode_row(DataType type,
                                                         std::span<const std::byte> bytes);

// The hot path of pooling: decodes exactly count whole elements from src
// (any alignment) into out. Same bits as decode_element, element by element.
void decode_into(DataType type, const std::byte* src, std::size_t count, float* out) noexcept;

// Binary16 to binary32 bits by the software rule; exact for every input.
std::uint32_t f16_to_f32_bits(std::uint16_t h) noexcept;

namespace detail {
// The software binary16 row kernel, exposed so a test can prove the F16C
// kernel (decode_x86.hpp) identical to it.
void f16_row_software(const std::byte* src, std::size_t count, float* out) noexcept;
}  // namespace detail

}  // namespace corvanet
