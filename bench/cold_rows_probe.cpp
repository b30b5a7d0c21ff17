// bench/cold_rows_probe.cpp: the memory floor for pooling F16 rows a process
// has not touched yet: gather with prefetch, F16C decode, add. bench.py
// compiles and runs it; it prints one JSON line of nanoseconds per call.
//
//   cold_rows_probe ROWS WIDTH COUNT CALLS_PER_SWEEP REPS WARMUP SWEEP_BYTES
//
// Every repetition first writes a buffer larger than the last-level cache, so
// no row of the table is left in any cache, then times CALLS_PER_SWEEP calls
// of COUNT distinct rows, each call on rows no earlier call has used (while
// the table has such rows left). It tries a few prefetch distances, with and
// without huge-page advice, and reports the fastest: a floor is the best
// that can be done, not what one implementation happens to do.
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], Free>;

template <class T>
Buffer<T> allocate(std::size_t count, std::size_t alignment, bool huge) {
    const std::size_t bytes = (count * sizeof(T) + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, bytes);
    if (p == nullptr) {
        std::fprintf(stderr, "cold_rows_probe: cannot allocate %zu bytes\n", bytes);
        std::exit(1);
    }
    if (huge) ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: ignored where unsupported
    return Buffer<T>(static_cast<T*>(p));
}

// Normal-ish values, like a trained table: every half finite.
void fill_table(std::uint16_t* table, std::size_t elements, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    alignas(32) float block[8];
    std::size_t i = 0;
    for (; i + 8 <= elements; i += 8) {
        for (float& x : block) x = normal(gen);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(table + i),
                         _mm256_cvtps_ph(_mm256_load_ps(block), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < elements; ++i) table[i] = _cvtss_sh(normal(gen), _MM_FROUND_TO_NEAREST_INT);
}

void prefetch_row(const std::uint16_t* row, std::size_t row_bytes) {
    const char* p = reinterpret_cast<const char*>(row);
    for (std::size_t offset = 0; offset < row_bytes; offset += 64) _mm_prefetch(p + offset, _MM_HINT_T0);
}

// The rows are added one after another in the order given, a rounding after
// every addition, as the module must do to give the same bits.
__attribute__((noinline)) void pool_rows(const std::uint16_t* table, std::size_t width, const std::uint32_t* ids,
                                         std::size_t count, std::size_t distance, float* acc) {
    const std::size_t row_bytes = width * sizeof(std::uint16_t);
    std::fill(acc, acc + width, 0.0f);
    for (std::size_t k = 0; k < std::min(distance, count); ++k) prefetch_row(table + ids[k] * width, row_bytes);
    for (std::size_t k = 0; k < count; ++k) {
        if (k + distance < count) prefetch_row(table + ids[k + distance] * width, row_bytes);
        const std::uint16_t* row = table + std::size_t{ids[k]} * width;
        std::size_t i = 0;
        for (; i + 8 <= width; i += 8) {
            const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
            _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), x));
        }
        for (; i < width; ++i) acc[i] += _cvtsh_ss(row[i]);
    }
}

// Writing every line of a buffer larger than the last-level cache evicts
// the table from all caches.
void sweep(unsigned char* buffer, std::size_t bytes, int value) {
    std::memset(buffer, value, bytes);
    asm volatile("" : : "r"(buffer) : "memory");
}

struct Stat {
    double median, min, max;
};

Stat stat_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s ROWS WIDTH COUNT CALLS_PER_SWEEP REPS WARMUP SWEEP_BYTES\n", argv[0]);
        return 2;
    }
    const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
    const std::size_t width = std::strtoull(argv[2], nullptr, 10);
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    const std::size_t calls = std::strtoull(argv[4], nullptr, 10);
    const int reps = std::atoi(argv[5]);
    const int warmup = std::atoi(argv[6]);
    const std::size_t sweep_bytes = std::strtoull(argv[7], nullptr, 10);
    if (rows == 0 || width == 0 || count == 0 || count > rows || calls == 0 || reps <= 0 || warmup < 0) {
        std::fprintf(stderr, "cold_rows_probe: bad arguments\n");
        return 2;
    }
    if (!__builtin_cpu_supports("avx") || !__builtin_cpu_supports("f16c")) {
        std::printf("{\"skipped\": \"this processor lacks AVX or F16C\"}\n");
        return 0;
    }

    auto sweep_buffer = allocate<unsigned char>(sweep_bytes, 4096, false);
    sweep(sweep_buffer.get(), sweep_bytes, 1);
    std::vector<std::uint32_t> order(rows);
    for (std::size_t i = 0; i < rows; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(20240605));
    auto acc = allocate<float>(width, 64, false);
    float checksum = 0.0f;

    std::string report = "{\"variants\": [";
    Stat best{};
    std::string best_name;
    for (const bool huge : {false, true}) {
        // Written before timing, so that every page is resident, as a
        // loaded table is; one kind of pages at a time, to bound memory.
        const auto table = allocate<std::uint16_t>(rows * width, 2u << 20, huge);
        fill_table(table.get(), rows * width, 1 + huge);
        for (const std::size_t distance : {std::size_t{8}, std::size_t{16}, count}) {
            std::size_t next = 0;  // rows of order[] used so far by this variant
            std::vector<double> times;
            for (int rep = 0; rep < warmup + reps; ++rep) {
                sweep(sweep_buffer.get(), sweep_bytes, rep);
                for (std::size_t c = 0; c < calls; ++c) {
                    if (next + count > rows) next = 0;  // a table this small is cold only by the sweep
                    const auto start = std::chrono::steady_clock::now();
                    pool_rows(table.get(), width, order.data() + next, count, distance, acc.get());
                    const auto stop = std::chrono::steady_clock::now();
                    next += count;
                    checksum += acc[0];
                    if (rep >= warmup) times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
                }
            }
            const Stat s = stat_of(times);
            const std::string name = std::string(huge ? "huge-page advice" : "4 KiB pages") + ", prefetch " +
                                     (distance >= count ? std::string("all rows first")
                                                        : std::to_string(distance) + " rows ahead");
            char line[256];
            std::snprintf(line, sizeof line, "%s{\"name\": \"%s\", \"median\": %.1f, \"min\": %.1f, \"max\": %.1f}",
                          best_name.empty() ? "" : ", ", name.c_str(), s.median, s.min, s.max);
            report += line;
            if (best_name.empty() || s.median < best.median) {
                best = s;
                best_name = name;
            }
        }
    }
    char tail[512];
    std::snprintf(tail, sizeof tail,
                  "], \"best\": \"%s\", \"median\": %.1f, \"min\": %.1f, \"max\": %.1f, \"sweep_bytes\": %zu, "
                  "\"checksum\": %g}",
                  best_name.c_str(), best.median, best.min, best.max, sweep_bytes, static_cast<double>(checksum));
    report += tail;
    std::printf("%s\n", report.c_str());
    return 0;
}
