// bench/floor_batch.cpp: the floor for bulk pooling: a plain gather, add,
// divide and normalise loop over the same table and ids as the module, with
// the same order of roundings (sequential sum of squares, no contraction).
// Built and run by bench_batch.py:
//   floor_batch TABLE ROWS WIDTH F32|F16 IDS OFFSETS REPEATS fresh|reuse
// TABLE holds the stored elements, IDS uint32, OFFSETS uint64 (n + 1). With
// "fresh" every repetition writes into a newly allocated output (what a
// call returning a new result pays), with "reuse" into one output allocated
// once. Prints the seconds of each repetition, one per line.
#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: floor_batch TABLE ROWS WIDTH F32|F16 IDS OFFSETS REPEATS fresh|reuse\n");
        return 2;
    }
    const std::vector<char> table = read_file(argv[1]);
    const std::size_t width = std::strtoull(argv[3], nullptr, 10);
    const bool f16 = std::string(argv[4]) == "F16";
    const std::vector<std::uint32_t> ids = read_array<std::uint32_t>(argv[5]);
    const std::vector<std::uint64_t> offsets = read_array<std::uint64_t>(argv[6]);
    const int repeats = std::atoi(argv[7]);
    const bool fresh = std::string(argv[8]) == "fresh";
    const std::size_t n = offsets.size() - 1;
    std::unique_ptr<float[]> out(new float[n * width]);
    double check = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (fresh) out.reset(new float[n * width]);
        for (std::size_t s = 0; s < n; ++s) {
            float* acc = out.get() + s * width;
            std::memset(acc, 0, width * sizeof(float));
            for (std::size_t k = offsets[s]; k < offsets[s + 1]; ++k) {
                if (f16) {
                    add_f16(acc, reinterpret_cast<const std::uint16_t*>(table.data()) + std::size_t{ids[k]} * width,
                            width);
                } else {
                    add_f32(acc, reinterpret_cast<const float*>(table.data()) + std::size_t{ids[k]} * width, width);
                }
            }
            finish(acc, width, offsets[s + 1] - offsets[s]);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.9f\n", took.count());
        // Keep the result observable so the loop is not optimised away.
        check += out[r % (n * width)];
    }
    std::fprintf(stderr, "checksum %.6f\n", check);
    return 0;
}
