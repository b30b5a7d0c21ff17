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

// ---- additions with the accumulator first ---------------------------------
//
// When both operands of an x86 addition are NaNs, the result is the first
// source's NaN, so which payload survives depends on the operand order. The
// compiler treats float addition as commutative and may swap the operands
// of `acc + row` (it does, in some vectorised loops and tails), so every
// addition of pooling is written here as an instruction whose first source
// is the accumulator: SSE's `addps x, acc` (acc = acc + x) and VEX's
// `vaddps x, acc, sum` (sum = acc + x), in AT&T operand order.

inline float add_first(float acc, float x) noexcept {
    asm("addss %1, %0" : "+x"(acc) : "x"(x));
    return acc;
}

inline __m128 add_first(__m128 acc, __m128 x) noexcept {
    asm("addps %1, %0" : "+x"(acc) : "x"(x));
    return acc;
}

__attribute__((target("avx2"))) inline float add_first_vex(float acc, float x) noexcept {
    float sum;
    asm("vaddss %2, %1, %0" : "=x"(sum) : "x"(acc), "x"(x));
    return sum;
}

__attribute__((target("avx2"))) inline __m256 add_first_vex(__m256 acc, __m256 x) noexcept {
    __m256 sum;
    asm("vaddps %2, %1, %0" : "=x"(sum) : "x"(acc), "x"(x));
    return sum;
}

float load_float(const std::byte* p) noexcept {
    float x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// ---- the kernels ----------------------------------------------------------
//
// Each lane is its own sequence of roundings, so the width of the vectors
// changes no result; the bodies take 4 (SSE2) or 8 (AVX2) lanes, the tails
// one element at a time.

void add_row_baseline(float* acc, const float* row, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(acc + i, add_first(_mm_loadu_ps(acc + i), _mm_loadu_ps(row + i)));
    for (; i < n; ++i) acc[i] = add_first(acc[i], row[i]);
}

__attribute__((target("avx2"))) void add_row_avx2(float* acc, const float* row, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(acc + i, add_first_vex(_mm256_loadu_ps(acc + i), _mm256_loadu_ps(row + i)));
    }
    for (; i < n; ++i) acc[i] = add_first_vex(acc[i], row[i]);
}

// The row's binary32 elements at any alignment: the unaligned loads read
// bytes, and the tail copies each element out.
void add_row_bytes_baseline(float* acc, const std::byte* row, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(row + i * sizeof(float)));
        _mm_storeu_ps(acc + i, add_first(_mm_loadu_ps(acc + i), x));
    }
    for (; i < n; ++i) acc[i] = add_first(acc[i], load_float(row + i * sizeof(float)));
}

__attribute__((target("avx2"))) void add_row_bytes_avx2(float* acc, const std::byte* row, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(row + i * sizeof(float)));
        _mm256_storeu_ps(acc + i, add_first_vex(_mm256_loadu_ps(acc + i), x));
    }
    for (; i < n; ++i) acc[i] = add_first_vex(acc[i], load_float(row + i * sizeof(float)));
}

// Division is not commutative: the compiler keeps v[i] first.
#define CORVANET_DIVIDE_KERNEL(suffix, attr)                                 \
    attr void divide_##suffix(float* v, std::size_t n, float d) noexcept {  \
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / d;                \
    }

CORVANET_DIVIDE_KERNEL(baseline, )
CORVANET_DIVIDE_KERNEL(avx2, __attribute__((target("avx2"))))
#undef CORVANET_DIVIDE_KERNEL

bool use_avx2() noexcept { return cpu_has_avx2(); }

float f16_at(const std::byte* row, std::size_t i) noexcept {
    std::uint16_t h;
    std::memcpy(&h, row + i * 2, 2);
    return std::bit_cast<float>(f16_to_f32_bits(h));
}

void add_row_f16_software(float* acc, const std::byte* row, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) acc[i] = add_first(acc[i], f16_at(row, i));
}

// vcvtph2ps gives the same bits as the software rule (a test of the
// decoder proves it for every binary16 value).
__attribute__((target("avx2,f16c"))) void add_row_f16_f16c(float* acc, const std::byte* row,
                                                           std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i * 2)));
        _mm256_storeu_ps(acc + i, add_first_vex(_mm256_loadu_ps(acc + i), x));
    }
    for (; i < n; ++i) acc[i] = add_first_vex(acc[i], f16_at(row, i));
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
    for (std::size_t i = 0; i < n; ++i) sum = add_first(sum, v[i] * v[i]);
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
