// engine/pool.cpp: pooling kernels with a run-time choice between AVX2 and
// the baseline instruction set.
#include "pool.hpp"

#include <cmath>
#include <cstring>

#include "cpu.hpp"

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

}  // namespace

void add_row(float* acc, const float* row, std::size_t n) noexcept {
    use_avx2() ? add_row_avx2(acc, row, n) : add_row_baseline(acc, row, n);
}

void add_row_bytes(float* acc, const std::byte* row, std::size_t n) noexcept {
    use_avx2() ? add_row_bytes_avx2(acc, row, n) : add_row_bytes_baseline(acc, row, n);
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
