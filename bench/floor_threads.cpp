// bench/floor_threads.cpp: the gather floor of floor_batch.cpp ("gather":
// each sequence's rows added into its output row, rows prefetched 8 ids
// ahead, the table in a mapping advised for huge pages) on any number of
// plain C++ threads, each its own contiguous share of the sequences, as a
// shared library that bench_threads.py loads with ctypes, so that the floor
// runs in the same process, on the same table and IDs, as the module's
// calls. Built by bench_threads.py:
//   g++ -O3 -std=c++20 -ffp-contract=off -shared -fPIC -pthread floor_threads.cpp
#include <immintrin.h>
#include <sys/mman.h>
#include <time.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

__attribute__((target("avx2,f16c"))) void add_f16(float* acc, const std::uint16_t* row, std::size_t width) {
    std::size_t i = 0;
    for (; i + 8 <= width; i += 8) {
        const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
        _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), x));
    }
    for (; i < width; ++i) acc[i] = acc[i] + _cvtsh_ss(row[i]);
}

__attribute__((target("avx2"))) void add_f32(float* acc, const float* row, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) acc[i] = acc[i] + row[i];
}

constexpr std::size_t prefetch_distance = 8;

void gather(const char* table, std::size_t row_bytes, std::size_t width, bool f16, const std::uint32_t* ids,
            std::size_t id_count, const std::uint64_t* offsets, std::size_t first, std::size_t last, float* out) {
    for (std::size_t s = first; s < last; ++s) {
        float* acc = out + s * width;
        std::memset(acc, 0, width * sizeof(float));
        for (std::size_t k = offsets[s]; k < offsets[s + 1]; ++k) {
            if (k + prefetch_distance < id_count) {
                const char* ahead = table + std::size_t{ids[k + prefetch_distance]} * row_bytes;
                for (std::size_t b = 0; b < row_bytes; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
            }
            const char* row = table + std::size_t{ids[k]} * row_bytes;
            if (f16) {
                add_f16(acc, reinterpret_cast<const std::uint16_t*>(row), width);
            } else {
                add_f32(acc, reinterpret_cast<const float*>(row), width);
            }
        }
    }
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

extern "C" {

// A copy of bytes of table in a mapping advised for huge pages, as the
// module holds its table; NULL if none can be had.
__attribute__((visibility("default"))) void* floor_table(const void* data, std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, bytes, MADV_HUGEPAGE);
    std::memcpy(p, data, bytes);
    return p;
}

__attribute__((visibility("default"))) void floor_table_free(void* table, std::size_t bytes) {
    ::munmap(table, bytes);
}

// The gather of sequences [0, n) into out (n x width floats), shared among
// `threads` threads in contiguous runs of sequences as even as the counts
// allow. Returns the wall-clock seconds from the common start to the last
// thread's end; cpu[t] and wall[t] get each thread's own CPU and wall
// seconds.
__attribute__((visibility("default"))) double floor_gather(const void* table, std::size_t width, int f16,
                                                           const std::uint32_t* ids, std::size_t id_count,
                                                           const std::uint64_t* offsets, std::size_t n, int threads,
                                                           float* out, double* cpu, double* wall) {
    const std::size_t row_bytes = width * (f16 ? 2 : 4);
    std::barrier start(threads + 1);
    std::vector<std::chrono::steady_clock::time_point> ends(static_cast<std::size_t>(threads));
    std::chrono::steady_clock::time_point begun;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::size_t first = n * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
            const std::size_t last = n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
            start.arrive_and_wait();
            const auto wall_start = std::chrono::steady_clock::now();
            const double cpu_start = thread_cpu_seconds();
            gather(static_cast<const char*>(table), row_bytes, width, f16 != 0, ids, id_count, offsets, first, last,
                   out);
            cpu[t] = thread_cpu_seconds() - cpu_start;
            ends[static_cast<std::size_t>(t)] = std::chrono::steady_clock::now();
            wall[t] = std::chrono::duration<double>(ends[static_cast<std::size_t>(t)] - wall_start).count();
        });
    }
    start.arrive_and_wait();
    begun = std::chrono::steady_clock::now();
    for (auto& w : workers) w.join();
    auto last = begun;
    for (const auto& e : ends) last = std::max(last, e);
    return std::chrono::duration<double>(last - begun).count();
}

}  // extern "C"
