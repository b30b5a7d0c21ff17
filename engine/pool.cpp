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
// `vaddps x, acc, acc` (acc = acc + x), in AT&T operand order. The VEX
// forms carry {vex3}: clang's assembler otherwise swaps the two sources of
// a commutable instruction when that allows the shorter two-byte prefix
// (a source among ymm8-15 moved first), and the accumulator's NaN would
// then lose.

inline float add_first(float acc, float x) noexcept {
    asm("addss %1, %0" : "+x"(acc) : "x"(x));
    return acc;
}

inline __m128 add_first(__m128 acc, __m128 x) noexcept {
    asm("addps %1, %0" : "+x"(acc) : "x"(x));
    return acc;
}

__attribute__((target("avx2"))) inline float add_first_vex(float acc, float x) noexcept {
    asm("%{vex3%} vaddss %1, %0, %0" : "+x"(acc) : "x"(x));
    return acc;
}

__attribute__((target("avx2"))) inline __m256 add_first_vex(__m256 acc, __m256 x) noexcept {
    asm("%{vex3%} vaddps %1, %0, %0" : "+x"(acc) : "x"(x));
    return acc;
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

// ---- many rows at once ------------------------------------------------------
//
// 8 vectors of 8 columns stay in registers while every row adds its part;
// then the next 64 columns. Each row's 64 columns are one to four cache
// lines, so the loads of one block ask for a line of every row at once.

float bf16_at(const std::byte* row, std::size_t i) noexcept {
    std::uint16_t h;
    std::memcpy(&h, row + i * 2, 2);
    std::uint32_t b = h;
    if ((b & 0x7FFFu) > 0x7F80u) b |= 0x0040u;
    return std::bit_cast<float>(b << 16);
}

template <RowFormat format>
float element_at(const std::byte* row, std::size_t i) noexcept {
    if constexpr (format == RowFormat::F32) return load_float(row + i * sizeof(float));
    if constexpr (format == RowFormat::F16) return f16_at(row, i);
    return bf16_at(row, i);
}

template <RowFormat format>
constexpr std::size_t element_bytes = format == RowFormat::F32 ? 4 : 2;

__attribute__((target("avx2"))) inline __m256 widen_f32(const std::byte* p) noexcept {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
}

__attribute__((target("avx2,f16c"))) inline __m256 widen_f16(const std::byte* p) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// b << 16, with 0x0040 set first in the NaN lanes, as decode_row does.
__attribute__((target("avx2"))) inline __m256 widen_bf16(const std::byte* p) noexcept {
    const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i is_nan = _mm256_cmpgt_epi32(_mm256_and_si256(b, _mm256_set1_epi32(0x7FFF)),
                                              _mm256_set1_epi32(0x7F80));
    const __m256i quieted = _mm256_or_si256(b, _mm256_and_si256(is_nan, _mm256_set1_epi32(0x0040)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(quieted, 16));
}

// One block of vectors × 8 columns from column first, over every row;
// inlined, so its registers live in the caller (under the sanitizer, a
// call per block would take a fresh stack frame each time).
#define CORVANET_ADD_BLOCK(name, attr, widen, bytes)                                                    \
    template <std::size_t vectors>                                                                      \
    attr void name(float* acc, const std::byte* const* rows, std::size_t count,                         \
                   std::size_t first) noexcept {                                                        \
        __m256 sum[vectors];                                                                            \
        _Pragma("GCC unroll 8") for (std::size_t v = 0; v < vectors; ++v) sum[v] =                      \
            _mm256_loadu_ps(acc + first + 8 * v);                                                       \
        for (std::size_t k = 0; k < count; ++k) {                                                       \
            const std::byte* row = rows[k] + first * (bytes);                                           \
            _Pragma("GCC unroll 8") for (std::size_t v = 0; v < vectors; ++v) sum[v] =                  \
                add_first_vex(sum[v], widen(row + 8 * v * (bytes)));                                    \
        }                                                                                               \
        _Pragma("GCC unroll 8") for (std::size_t v = 0; v < vectors; ++v)                               \
            _mm256_storeu_ps(acc + first + 8 * v, sum[v]);                                              \
    }

CORVANET_ADD_BLOCK(add_block_f32, __attribute__((target("avx2"), always_inline)) inline, widen_f32, 4)
CORVANET_ADD_BLOCK(add_block_f16, __attribute__((target("avx2,f16c"), always_inline)) inline, widen_f16, 2)
CORVANET_ADD_BLOCK(add_block_bf16, __attribute__((target("avx2"), always_inline)) inline, widen_bf16, 2)
#undef CORVANET_ADD_BLOCK

#define CORVANET_ADD_ROWS(name, attr, block, format)                                                   \
    attr void name(float* acc, const std::byte* const* rows, std::size_t count, std::size_t n) noexcept { \
        std::size_t i = 0;                                                                             \
        for (; i + 64 <= n; i += 64) block<8>(acc, rows, count, i);                                    \
        for (; i + 8 <= n; i += 8) block<1>(acc, rows, count, i);                                      \
        if (i == n) return;                                                                            \
        for (std::size_t k = 0; k < count; ++k) {                                                      \
            for (std::size_t j = i; j < n; ++j) acc[j] = add_first_vex(acc[j], element_at<format>(rows[k], j)); \
        }                                                                                              \
    }

CORVANET_ADD_ROWS(add_rows_f32_avx2, __attribute__((target("avx2"))), add_block_f32, RowFormat::F32)
CORVANET_ADD_ROWS(add_rows_f16_f16c, __attribute__((target("avx2,f16c"))), add_block_f16, RowFormat::F16)
CORVANET_ADD_ROWS(add_rows_bf16_avx2, __attribute__((target("avx2"))), add_block_bf16, RowFormat::BF16)
#undef CORVANET_ADD_ROWS

// Without AVX2, one row after another.
template <RowFormat format>
void add_rows_baseline(float* acc, const std::byte* const* rows, std::size_t count, std::size_t n) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        if constexpr (format == RowFormat::F32) {
            add_row_bytes_baseline(acc, rows[k], n);
        } else {
            for (std::size_t i = 0; i < n; ++i) acc[i] = add_first(acc[i], element_at<format>(rows[k], i));
        }
    }
}

}  // namespace

bool widens_in_vectors(RowFormat format) noexcept {
    switch (format) {
        case RowFormat::F32: return true;
        case RowFormat::F16: return cpu_has_avx2() && cpu_has_f16c();
        case RowFormat::BF16: return cpu_has_avx2();
    }
    return false;
}

void add_rows(float* acc, const std::byte* const* rows, std::size_t count, std::size_t n,
              RowFormat format) noexcept {
    static const bool avx2 = cpu_has_avx2();
    static const bool f16c = avx2 && cpu_has_f16c();
    switch (format) {
        case RowFormat::F32:
            avx2 ? add_rows_f32_avx2(acc, rows, count, n) : add_rows_baseline<RowFormat::F32>(acc, rows, count, n);
            return;
        case RowFormat::F16:
            f16c ? add_rows_f16_f16c(acc, rows, count, n) : add_rows_baseline<RowFormat::F16>(acc, rows, count, n);
            return;
        case RowFormat::BF16:
            avx2 ? add_rows_bf16_avx2(acc, rows, count, n) : add_rows_baseline<RowFormat::BF16>(acc, rows, count, n);
            return;
    }
}

void divide(float* v, std::size_t n, float d) noexcept {
    use_avx2() ? divide_avx2(v, n, d) : divide_baseline(v, n, d);
}

float sum_of_squares(const float* v, std::size_t n) noexcept {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum = add_first(sum, v[i] * v[i]);
    return sum;
}

namespace {

// sqrt(sum), floored at 1e-12 (also when it is NaN).
float floored_root(float sum) noexcept {
    constexpr float floor = 1e-12f;
    const float norm = std::sqrt(sum);
    return norm > floor ? norm : floor;
}

}  // namespace

float floored_norm(const float* v, std::size_t n) noexcept { return floored_root(sum_of_squares(v, n)); }

void finish(float* acc, std::size_t n, std::size_t count, bool normalize) noexcept {
    divide(acc, n, static_cast<float>(count));
    if (n == 0 || !normalize) return;
    divide(acc, n, floored_norm(acc, n));
}

void finish_rows(float* const* rows, const std::size_t* counts, std::size_t m, std::size_t n,
                 bool normalize) noexcept {
    for (std::size_t s = 0; s < m; ++s) divide(rows[s], n, static_cast<float>(counts[s]));
    if (n == 0 || !normalize) return;
    // Independent chains: each waits only for its own last addition.
    float sums[finish_group] = {};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t s = 0; s < m; ++s) sums[s] = add_first(sums[s], rows[s][i] * rows[s][i]);
    }
    for (std::size_t s = 0; s < m; ++s) divide(rows[s], n, floored_root(sums[s]));
}

}  // namespace corvanet::pool
