// engine/pool.cpp: pooling kernels with a run-time choice between AVX2 and
// the baseline instruction set.
#include "engine/pool.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/cpu.hpp"
#include "engine/decode.hpp"

namespace corvanet::pool {

namespace {

// The loops are written once and compiled twice; the compiler vectorises
// both. Neither reassociates: every lane is its own sequence of roundings.
#define CORVANET_POOL_KERNELS(suffix, attr)                                              \
    attr void add_row_##suffix(float* acc, const float* row, std::size_t n) noexcept {  \
        for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + row[i];                   \
    }                                                                                   \
    attr void add_row_bytes_##suffix(float* acc, const std::byte* row, std::size_t n) noexcept { \
        for (std::size_t i = 0; i < n; ++i) {                                           \
            float x;                                                                    \
            std::memcpy(&x, row + i * sizeof(float), sizeof(float));                    \
            acc[i] = acc[i] + x;                                                        \
        }                                                                               \
    }                                                                                   \
    attr void divide_##suffix(float* v, std::size_t n, float d) noexcept {              \
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / d;                            \
    }

CORVANET_POOL_KERNELS(baseline, )
CORVANET_POOL_KERNELS(avx2, __attribute__((target("avx2"))))
#undef CORVANET_POOL_KERNELS

bool use_avx2() noexcept { return cpu_has_avx2(); }

float f16_at(const std::byte* row, std::size_t i) noexcept {
    std::uint16_t h;
    std::memcpy(&h, row + i * 2, 2);
    return std::bit_cast<float>(f16_to_f32_bits(h));
}

void add_row_f16_software(float* acc, const std::byte* row, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + f16_at(row, i);
}

// vcvtph2ps gives the same bits as the software rule (a test of the
// decoder proves it for every binary16 value).
__attribute__((target("avx2,f16c"))) void add_row_f16_f16c(float* acc, const std::byte* row,
                                                           std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i * 2)));
        _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), x));
    }
    add_row_f16_software(acc + i, row + i * 2, n - i);
}

}  // namespace

void add_row(float* acc, const float* row, std::size_t n) noexcept {
    use_avx2() ? add_row_avx2(acc, row, n) : add_row_baseline(acc, row, n);
}

void add_row_bytes(float* acc, const std::byte* row, std::size_t n) noexcept {
    use_avx2() ? add_row_bytes_avx2(acc, row, n) : add_row_bytes_baseline(acc, row, n);
}

void add_row_f16(float* acc, const std::byte* row, std::size_t n) noexcept {
    static const bool fused = cpu_has_avx2() && cpu_has_f16c();
    fused ? add_row_f16_f16c(acc, row, n) : add_row_f16_software(acc, row, n);
}

void divide(float* v, std::size_t n, float d) noexcept {
    use_avx2() ? divide_avx2(v, n, d) : divide_baseline(v, n, d);
}

float sum_of_squares(const float* v, std::size_t n) noexcept {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float square = v[i] * v[i];
        sum = sum + square;
    }
    return sum;
}

float floored_norm(const float* v, std::size_t n) noexcept {
    constexpr float floor = 1e-12f;
    const float norm = std::sqrt(sum_of_squares(v, n));
    return norm > floor ? norm : floor;
}

void finish(float* acc, std::size_t n, std::size_t count, bool normalize) noexcept {
    divide(acc, n, static_cast<float>(count));
    if (n == 0 || !normalize) return;
    divide(acc, n, floored_norm(acc, n));
}

}  // namespace corvanet::pool
