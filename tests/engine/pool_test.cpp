// The pooling kernels both modules share: the sum of many rows at once,
// against an independent scalar reference, and the last step (the mean, then
// the division by the floored norm), one row or several at once.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/data_type.hpp"
#include "engine/decode.hpp"
#include "engine/pool.hpp"

namespace corvanet {
namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// acc + x by the processor's scalar addition with acc as the first source,
// which decides which NaN survives when two meet (on x86 the first source's;
// an emulator may choose otherwise, and the kernels must then agree with it).
float add_reference(float acc, float x) {
    asm("addss %1, %0" : "+x"(acc) : "x"(x));
    return acc;
}

TEST(AddRows, SameBitsAsOneElementAtATimeForEveryFormatWidthAndCount) {
    const struct {
        pool::RowFormat format;
        DataType dtype;
    } formats[] = {{pool::RowFormat::F32, DataType::F32},
                   {pool::RowFormat::F16, DataType::F16},
                   {pool::RowFormat::BF16, DataType::BF16}};
    std::mt19937_64 random(3);
    for (const auto& f : formats) {
        const std::size_t w = element_width(f.dtype);
        for (std::size_t n : {1, 7, 8, 9, 63, 64, 65, 72, 130, 257}) {
            for (std::size_t count : {1, 2, 16}) {
                // Random bits: every class of value, NaNs of many payloads
                // among them, in rows at odd alignments.
                std::vector<std::uint8_t> data(count * n * w + 1);
                for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
                std::vector<const std::byte*> rows;
                for (std::size_t k = 0; k < count; ++k) {
                    rows.push_back(reinterpret_cast<const std::byte*>(data.data()) + 1 + k * n * w);
                }
                std::vector<float> acc(n), want(n);
                for (std::size_t i = 0; i < n; ++i) {
                    acc[i] = want[i] = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
                }
                for (std::size_t k = 0; k < count; ++k) {
                    for (std::size_t i = 0; i < n; ++i) {
                        want[i] = add_reference(want[i], *decode_element(f.dtype, {rows[k] + i * w, w}));
                    }
                }
                pool::add_rows(acc.data(), rows.data(), count, n, f.format);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(bits(acc[i]), bits(want[i])) << data_type_name(f.dtype) << " n=" << n
                                                           << " count=" << count << " i=" << i;
                }
            }
        }
    }
}

TEST(PoolFinish, MeanThenFlooredNorm) {
    std::vector<float> sum = {6.0f, 8.0f};
    pool::finish(sum.data(), 2, 2, true);
    EXPECT_EQ(sum, (std::vector<float>{0.6f, 0.8f}));

    std::vector<float> tiny = {2e-13f, 0.0f};
    pool::finish(tiny.data(), 2, 2, true);
    EXPECT_EQ(tiny[0], 1e-13f / 1e-12f);

    std::vector<float> none = {0.0f};
    pool::finish(none.data(), 1, 0, false);
    EXPECT_TRUE(std::isnan(none[0]));
    pool::finish(nullptr, 0, 3, true);  // no elements: nothing to touch
}

TEST(PoolFinish, SeveralRowsAtOnceGiveTheBitsOfOneAtATime) {
    std::mt19937_64 random(5);
    for (std::size_t m = 1; m <= pool::finish_group; ++m) {
        for (bool normalize : {false, true}) {
            const std::size_t n = 37;
            std::vector<std::vector<float>> rows(m, std::vector<float>(n)), want;
            std::vector<float*> pointers;
            std::vector<std::size_t> counts;
            for (std::size_t s = 0; s < m; ++s) {
                for (auto& x : rows[s]) x = std::ldexp(static_cast<float>(static_cast<std::int32_t>(random())), -20);
                counts.push_back(s == 2 ? 0 : s + 1);  // no tokens: NaNs
            }
            if (m > 3) rows[3].assign(n, 0.0f);  // a zero mean stays zero
            want = rows;
            for (std::size_t s = 0; s < m; ++s) {
                pool::finish(want[s].data(), n, counts[s], normalize);
                pointers.push_back(rows[s].data());
            }
            pool::finish_rows(pointers.data(), counts.data(), m, n, normalize);
            for (std::size_t s = 0; s < m; ++s) {
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(rows[s][i]), bits(want[s][i])) << m << " " << s;
            }
        }
    }
}

}  // namespace
}  // namespace corvanet
