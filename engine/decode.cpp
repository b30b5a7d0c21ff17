// engine/decode.cpp: the exact conversion of every DataType
// to binary32, and the row decoder built on them.
#include "engine/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "engine/cpu.hpp"
#include "engine/decode_x86.hpp"
#include "engine/internal_failure.hpp"

namespace corvanet {
namespace {

// Stored elements are little-endian whatever the host; memcpy makes the load
// legal at any alignment.
template <class T>
T load_le(const std::byte* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = std::byteswap(value);
    }
    return value;
}

// One decoder per DataType, named after it: decode_<type>(p) reads one whole
// element at p. The integer and binary64 casts are single correctly rounded
// conversions (ties to even) in the default floating-point environment; the
// binary64 one also gives the required quiet NaN (sign and top fraction bits
// kept), which is what cvtsd2ss does.
float decode_f64(const std::byte* p) noexcept { return static_cast<float>(std::bit_cast<double>(load_le<std::uint64_t>(p))); }
float decode_f32(const std::byte* p) noexcept { return std::bit_cast<float>(load_le<std::uint32_t>(p)); }
float decode_f16(const std::byte* p) noexcept { return std::bit_cast<float>(f16_to_f32_bits(load_le<std::uint16_t>(p))); }
float decode_bf16(const std::byte* p) noexcept {
    std::uint32_t b = load_le<std::uint16_t>(p);
    if ((b & 0x7FFFu) > 0x7F80u) {
        b |= 0x0040u;  // a NaN comes out quiet, sign and payload kept
    }
    return std::bit_cast<float>(b << 16);
}
float decode_i64(const std::byte* p) noexcept { return static_cast<float>(load_le<std::int64_t>(p)); }
float decode_i32(const std::byte* p) noexcept { return static_cast<float>(load_le<std::int32_t>(p)); }
float decode_i16(const std::byte* p) noexcept { return static_cast<float>(load_le<std::int16_t>(p)); }
float decode_i8(const std::byte* p) noexcept { return static_cast<float>(load_le<std::int8_t>(p)); }
float decode_u8(const std::byte* p) noexcept { return static_cast<float>(load_le<std::uint8_t>(p)); }

template <float (*Decode)(const std::byte*), std::size_t Width>
void decode_row_scalar(const std::byte* src, std::size_t count, float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = Decode(src + i * Width);
    }
}

void copy_f32_row(const std::byte* src, std::size_t count, float* out) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) {
            std::memcpy(out, src, count * sizeof(float));
        }
    } else {
        decode_row_scalar<decode_f32, 4>(src, count, out);
    }
}

using ElementFn = float (*)(const std::byte*) noexcept;
using RowFn = void (*)(const std::byte*, std::size_t, float*) noexcept;
using BlockFn = std::size_t (*)(const std::byte*, std::size_t, float*) noexcept;

// Decoders and conversion-error prefix of each type side by side,
// indexed by the DataType code. prefix is null for the types that take the
// first byte of any chunk; vector is the AVX2 kernel, where one is exact.
struct Format {
    ElementFn element;
    RowFn row;
    BlockFn vector;
    const char* prefix;
};

constexpr Format formats[] = {
    /* F64  */ {decode_f64, decode_row_scalar<decode_f64, 8>, nullptr, "Bytes to F64 conversion error: "},
    /* F32  */ {decode_f32, copy_f32_row, nullptr, "Bytes to F32 conversion error: "},
    /* F16  */ {decode_f16, detail::f16_row_software, nullptr, "Bytes to F16 conversion error: "},
    /* BF16 */ {decode_bf16, decode_row_scalar<decode_bf16, 2>, detail::bf16_block_avx2, "Bytes to BF16 conversion error: "},
    /* I64  */ {decode_i64, decode_row_scalar<decode_i64, 8>, nullptr, "Bytes to I64 conversion error: "},
    /* I32  */ {decode_i32, decode_row_scalar<decode_i32, 4>, detail::i32_block_avx2, "Bytes to I32 conversion error: "},
    /* I16  */ {decode_i16, decode_row_scalar<decode_i16, 2>, detail::i16_block_avx2, "Bytes to I16 conversion error: "},
    /* I8   */ {decode_i8, decode_row_scalar<decode_i8, 1>, detail::i8_block_avx2, "Bytes to I8 conversion error: "},
    /* U8   */ {decode_u8, decode_row_scalar<decode_u8, 1>, detail::u8_block_avx2, nullptr},
    /* BOOL */ {decode_u8, decode_row_scalar<decode_u8, 1>, detail::u8_block_avx2, nullptr},
};
static_assert(std::size(formats) == static_cast<std::size_t>(DataType::BOOL) + 1);

const Format& format_of(DataType type) noexcept { return formats[static_cast<std::size_t>(type)]; }

EmbedError conversion_error(const Format& format) {
    return EmbedError(std::string(format.prefix) + "could not convert slice to array");
}

// The elements in bytes, cut from the front; a short final chunk of a
// fixed-width type is that type's conversion error.
std::expected<std::size_t, EmbedError> whole_elements(DataType type, std::size_t bytes) {
    const Format& format = format_of(type);
    if (format.prefix != nullptr && bytes % element_width(type) != 0) {
        return std::unexpected(conversion_error(format));
    }
    return bytes / element_width(type);
}

}  // namespace

std::expected<float, EmbedError> decode_element(DataType type, std::span<const std::byte> bytes) {
    const Format& format = format_of(type);
    if (format.prefix != nullptr && bytes.size() != element_width(type)) {
        return std::unexpected(conversion_error(format));
    }
    return format.element(bytes.data());
}

std::expected<std::size_t, EmbedError> decode_row(DataType type, std::span<const std::byte> bytes,
                                                  std::span<float> out) {
    const auto elements = whole_elements(type, bytes.size());
    if (!elements) return std::unexpected(elements.error());
    const std::size_t count = *elements;
    if (out.size() < count) {
        throw InternalFailure("decode_row: " + std::to_string(count) + " elements for room of " +
                              std::to_string(out.size()));
    }
    const std::byte* src = bytes.data();
    float* dst = out.data();
    if (type == DataType::F16) {
        if (cpu_has_f16c()) {
            detail::f16_row_f16c(src, count, dst);
        } else {
            detail::f16_row_software(src, count, dst);
        }
        return count;
    }
    const Format& format = format_of(type);
    std::size_t done = 0;
    if (format.vector != nullptr && cpu_has_avx2()) {
        done = format.vector(src, count, dst);
    }
    format.row(src + done * element_width(type), count - done, dst + done);
    return count;
}

std::expected<std::vector<float>, EmbedError> decode_row(DataType type, std::span<const std::byte> bytes) {
    // A short final chunk is refused before the vector is allocated.
    const auto elements = whole_elements(type, bytes.size());
    if (!elements) return std::unexpected(elements.error());
    std::vector<float> row(*elements);
    auto decoded = decode_row(type, bytes, row);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return row;
}

std::uint32_t f16_to_f32_bits(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = h & 0x7C00u;
    const std::uint32_t mantissa = h & 0x03FFu;
    if ((h & 0x7FFFu) == 0) {
        return sign;
    }
    if (exponent == 0x7C00u) {
        return mantissa == 0 ? (sign | 0x7F800000u) : (sign | 0x7FC00000u | (mantissa << 13));
    }
    if (exponent != 0) {
        // Rebias the exponent from 15 to 127: (127 - 15) << 23.
        return sign | ((static_cast<std::uint32_t>(h & 0x7FFFu) << 13) + 0x38000000u);
    }
    // Subnormal: m x 2^-24, normalised so the highest set bit becomes the
    // implicit one.
    const int p = std::bit_width(mantissa) - 1;
    return sign | (static_cast<std::uint32_t>(103 + p) << 23) | ((mantissa << (23 - p)) & 0x7FFFFFu);
}

namespace detail {

void f16_row_software(const std::byte* src, std::size_t count, float* out) noexcept {
    decode_row_scalar<decode_f16, 2>(src, count, out);
}

}  // namespace detail

}  // namespace corvanet
