// engine/decode.hpp: decoding stored elements of each DataType to binary32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/data_type.hpp"

namespace corvanet {

// One element. For every type but U8 and BOOL, bytes.size() must equal the
// element width; U8 and BOOL use the first byte. bytes is never empty.
std::expected<float, EmbedError> decode_element(DataType type, std::span<const std::byte> bytes);

// The row decoder, used by pooling and by everything else. bytes is cut into
// elements from the front; for the fixed-width types a short final chunk is
// the type's conversion error ("Bytes to F32 conversion error: could not
// convert slice to array"), found before anything is written. Otherwise every
// element is decoded into out, in order, with the bits decode_element gives,
// and the count is returned. bytes may have any alignment. The length is
// checked once per row, so whole rows go through the vector kernels where the
// processor has them. out must hold at least the element count; a shorter
// out is a caller's fault and throws InternalFailure.
std::expected<std::size_t, EmbedError> decode_row(DataType type, std::span<const std::byte> bytes,
                                                  std::span<float> out);

// The same, into a new vector of exactly the element count: for callers that
// decode a row once and have no buffer to reuse.
std::expected<std::vector<float>, EmbedError> decode_row(DataType type, std::span<const std::byte> bytes);

// Binary16 to binary32 bits by the software rule; exact for every input.
std::uint32_t f16_to_f32_bits(std::uint16_t h) noexcept;

namespace detail {
// The software binary16 row kernel, exposed so a test can prove the F16C
// kernel (decode_x86.hpp) identical to it.
void f16_row_software(const std::byte* src, std::size_t count, float* out) noexcept;
}  // namespace detail

}  // namespace corvanet
