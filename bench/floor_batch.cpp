// bench/floor_batch.cpp: the floors for bulk pooling: plain loops over the
// same table and ids as the module, with rows prefetched a few ids ahead as
// the module does, and the same order of roundings (sequential sum of
// squares, no contraction). Built and run by bench_pool.py:
//   floor_batch TABLE WIDTH F32|F16 IDS OFFSETS
// TABLE holds the stored elements, IDS uint32, OFFSETS uint64 (n + 1). Then
// one mode per line on standard input, each answered with the seconds of
// one run of it:
//   fresh   gather, add, divide and normalise into a newly allocated output
//           (what a call returning a new result pays)
//   reuse   the same into one output allocated and written once before
//   gather  the access pattern alone: each sequence's rows added into its
//           output row, nothing else (the floor for reading the rows)
#include <immintrin.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table as the module holds it: in a mapping advised for huge pages, so
// that a random row costs no more TLB misses than it does there.
struct Table {
    char* data = nullptr;
    std::size_t size = 0;
    explicit Table(const char* path) {
        const std::vector<char> bytes = read_file(path);
        size = bytes.size();
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        ::madvise(p, size, MADV_HUGEPAGE);
        data = static_cast<char*>(p);
        std::memcpy(data, bytes.data(), size);
    }
    ~Table() { ::munmap(data, size); }
};

template <class T>
std::vector<T> read_array(const char* path) {
    const std::vector<char> bytes = read_file(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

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

__attribute__((target("avx2"))) void finish(float* acc, std::size_t width, std::size_t count) {
    const float n = static_cast<float>(count);
    for (std::size_t i = 0; i < width; ++i) acc[i] = acc[i] / n;
    float sum = 0.0f;
    for (std::size_t i = 0; i < width; ++i) sum = sum + acc[i] * acc[i];
    float norm = std::sqrt(sum);
    if (!(norm > 1e-12f)) norm = 1e-12f;
    for (std::size_t i = 0; i < width; ++i) acc[i] = acc[i] / norm;
}

struct Work {
    const char* table;
    std::size_t row_bytes;
    std::size_t width;
    bool f16;
    const std::vector<std::uint32_t>& ids;
    const std::vector<std::uint64_t>& offsets;
};

constexpr std::size_t prefetch_distance = 8;

void pool(const Work& w, float* out, bool normalise) {
    const std::size_t n = w.offsets.size() - 1;
    for (std::size_t s = 0; s < n; ++s) {
        float* acc = out + s * w.width;
        std::memset(acc, 0, w.width * sizeof(float));
        for (std::size_t k = w.offsets[s]; k < w.offsets[s + 1]; ++k) {
            if (k + prefetch_distance < w.ids.size()) {
                const char* ahead = w.table + std::size_t{w.ids[k + prefetch_distance]} * w.row_bytes;
                for (std::size_t b = 0; b < w.row_bytes; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
            }
            const char* row = w.table + std::size_t{w.ids[k]} * w.row_bytes;
            if (w.f16) {
                add_f16(acc, reinterpret_cast<const std::uint16_t*>(row), w.width);
            } else {
                add_f32(acc, reinterpret_cast<const float*>(row), w.width);
            }
        }
        if (normalise) finish(acc, w.width, w.offsets[s + 1] - w.offsets[s]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: floor_batch TABLE WIDTH F32|F16 IDS OFFSETS, modes on standard input\n");
        return 2;
    }
    const Table table(argv[1]);
    const std::size_t width = std::strtoull(argv[2], nullptr, 10);
    const bool f16 = std::string(argv[3]) == "F16";
    const std::vector<std::uint32_t> ids = read_array<std::uint32_t>(argv[4]);
    const std::vector<std::uint64_t> offsets = read_array<std::uint64_t>(argv[5]);
    const Work work{table.data, width * (f16 ? 2 : 4), width, f16, ids, offsets};
    const std::size_t elements = (offsets.size() - 1) * width;
    std::unique_ptr<float[]> kept(new float[elements]);
    std::memset(kept.get(), 0, elements * sizeof(float));
    double check = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string mode; std::getline(std::cin, mode);) {
        const auto start = std::chrono::steady_clock::now();
        if (mode == "fresh") {
            std::unique_ptr<float[]> out(new float[elements]);
            pool(work, out.get(), true);
            check += out[elements / 2];
        } else if (mode == "reuse" || mode == "gather") {
            pool(work, kept.get(), mode == "reuse");
            check += kept[elements / 2];
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.9f\n", took.count());
        std::fflush(stdout);
    }
    // Keep the results observable so the loops are not optimised away.
    std::fprintf(stderr, "checksum %.6f\n", check);
    return 0;
}
