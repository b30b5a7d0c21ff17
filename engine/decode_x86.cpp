// engine/decode_x86.cpp: vector conversion kernels for x86-64. Each carries
// its own target attribute, so the rest of the module stays baseline x86-64
// and runs anywhere; decode_row calls these only once the processor has
// said yes. Only conversions whose vector instruction gives exactly the bits
// of the scalar rule are here.
#include <cstring>

#include "engine/decode_x86.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvanet::detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {
constexpr std::size_t block = 8;
}  // namespace

// vcvtph2ps widens exactly, and like the software rule it quiets a
// signalling NaN and keeps the sign and payload. The tail goes through the
// same instruction on a zero-padded copy, so every element takes one path.
__attribute__((target("avx,f16c"))) void f16_row_f16c(const std::byte* src, std::size_t count,
                                                     float* out) noexcept {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    if (i < count) {
        const std::size_t rest = count - i;
        alignas(16) std::byte in[2 * block] = {};
        alignas(32) float widened[block];
        std::memcpy(in, src + 2 * i, 2 * rest);
        _mm256_store_ps(widened, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(in))));
        std::memcpy(out + i, widened, rest * sizeof(float));
    }
}

// b << 16, with 0x0040 set first in the NaN lanes ((b & 0x7FFF) > 0x7F80).
// The lanes hold at most 0x7FFF, so the signed compare is safe.
__attribute__((target("avx2"))) std::size_t bf16_block_avx2(const std::byte* src, std::size_t count,
                                                            float* out) noexcept {
    const __m256i magnitude_mask = _mm256_set1_epi32(0x7FFF);
    const __m256i infinity = _mm256_set1_epi32(0x7F80);
    const __m256i quiet = _mm256_set1_epi32(0x0040);
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
        const __m256i is_nan = _mm256_cmpgt_epi32(_mm256_and_si256(b, magnitude_mask), infinity);
        const __m256i quieted = _mm256_or_si256(b, _mm256_and_si256(is_nan, quiet));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi32(quieted, 16));
    }
    return i;
}

// vcvtdq2ps rounds to nearest, ties to even, under the default MXCSR: the
// same single rounding as the scalar cast.
__attribute__((target("avx2"))) std::size_t i32_block_avx2(const std::byte* src, std::size_t count,
                                                           float* out) noexcept {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(v));
    }
    return i;
}

// The narrow integers are widened to 32 bits first; every value is then
// exact in binary32.
__attribute__((target("avx2"))) std::size_t i16_block_avx2(const std::byte* src, std::size_t count,
                                                           float* out) noexcept {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(v));
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t i8_block_avx2(const std::byte* src, std::size_t count,
                                                          float* out) noexcept {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m256i v = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(v));
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t u8_block_avx2(const std::byte* src, std::size_t count,
                                                          float* out) noexcept {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(v));
    }
    return i;
}

#else

// Elsewhere there are no kernels: cpu_has_f16c and cpu_has_avx2 say no, so
// none of these is ever called; the block kernels convert nothing.
void f16_row_f16c(const std::byte*, std::size_t, float*) noexcept {}
std::size_t bf16_block_avx2(const std::byte*, std::size_t, float*) noexcept { return 0; }
std::size_t i32_block_avx2(const std::byte*, std::size_t, float*) noexcept { return 0; }
std::size_t i16_block_avx2(const std::byte*, std::size_t, float*) noexcept { return 0; }
std::size_t i8_block_avx2(const std::byte*, std::size_t, float*) noexcept { return 0; }
std::size_t u8_block_avx2(const std::byte*, std::size_t, float*) noexcept { return 0; }

#endif

}  // namespace corvanet::detail
