// Tests of the read-only table view and pooling from it: the same bits as
// StaticEmbedding::embed_tokens for every element type and the ID checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model_dir.hpp"
#include "engine/pool.hpp"
#include "engine/static_embedding.hpp"
#include "engine/table.hpp"

namespace corvanet {
namespace {

using testing::ModelDir;

// Comparing bit patterns is stricter than == for zeros, since 0.0 and -0.0 differ, and looser for
// NaNs, since two NaNs with the same bits match.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The span points into the vector, so the vector must outlive it and not be resized meanwhile.
std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& data) {
    return std::as_bytes(std::span(data));
}

// Random stored elements of a type; floats get moderate exponents, and the
// half-precision types a NaN or two.
std::vector<std::uint8_t> random_rows(DataType type, std::size_t count, std::mt19937_64& random) {
    const std::size_t w = element_width(type);
    std::vector<std::uint8_t> data(count * w);
    // One 64-bit draw is spent per element whatever its width, so i advances by w bytes.
    for (std::size_t i = 0; i < data.size(); i += w) {
        const std::uint64_t r = random();
        if (type == DataType::F32) {
            // The low 32 bits, read as signed, lie within 2^31 of zero; scaling by 2^-28 keeps
            // values between -8 and 8. A draw of 2^28 becomes 1.0.
            const float x = std::ldexp(static_cast<float>(static_cast<std::int32_t>(r)), -28);
            std::memcpy(&data[i], &x, 4);
        } else if (type == DataType::F64) {
            // Same range as F32: 2^63 times 2^-60 is 8.
            const double x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(r)), -60);
            std::memcpy(&data[i], &x, 8);
        } else if (type == DataType::F16 || type == DataType::BF16) {
            // Each mask clears the highest and the lowest exponent bit of its format, which rules
            // out infinities and NaNs and keeps magnitudes below 1. For F16 the largest exponent
            // field left is 14, or 2^-1.
            std::uint16_t h = static_cast<std::uint16_t>(r) & (type == DataType::F16 ? 0xBBFF : 0xBF7F);
            // Set after the mask, which would otherwise clear bits of it. As F16 this has all
            // exponent bits set and a nonzero fraction, so it is a NaN.
            if (r % 97 == 0) h = 0x7E01;
            std::memcpy(&data[i], &h, 2);
        } else {
            // Copies w bytes out of r, so an element may be at most 8 bytes wide.
            std::memcpy(&data[i], &r, w);
        }
    }
    return data;
}

// The same bytes take two routes, through a written model directory and straight into a Table, and
// the pooled vectors must agree bit for bit.
TEST(TablePooling, SameBitsAsStaticEmbeddingForEveryType) {
    std::mt19937_64 random(7);
    const std::size_t rows = 40, width = 37;
    // The cast relies on the DataType values running from 0 to data_type_count - 1 without gaps.
    for (std::size_t t = 0; t < data_type_count; ++t) {
        const DataType type = static_cast<DataType>(t);
        const auto data = random_rows(type, rows * width, random);
        ModelDir dir;
        // The shape is spelled out in the header text, so it must change together with rows and
        // width. The end offset follows the data: 40 * 37 * 4 = 5920 for F32.
        dir.write(std::string(R"({"t":{"dtype":")") + std::string(data_type_name(type)) +
                      R"(","shape":[40,37],"data_offsets":[0,)" + std::to_string(data.size()) + "]}}",
                  data);
        const Table table(type, width, rows, as_bytes(data));
        // No tokens, one token, one row repeated, and a mix that includes the first row, the last
        // row (39) and repeats.
        const std::vector<std::vector<std::uint32_t>> sequences = {{}, {3}, {5, 5, 5}, {0, 39, 17, 2, 39, 8, 1, 1, 30}};
        for (bool normalize : {false, true}) {
            auto model = StaticEmbedding::from_dir(dir.path(), normalize);
            ASSERT_TRUE(model.has_value());
            for (const auto& tokens : sequences) {
                const auto want = model->embed_tokens(tokens);
                ASSERT_TRUE(want.has_value());
                // Prefilled with -1 so that elements the pooling fails to write show up as a
                // mismatch.
                std::vector<float> got(width, -1.0f);
                const IntView ids = int_view_of(tokens.data(), tokens.size());
                // Two offsets bound one sequence, hence the expected return of 1, even when it has
                // no tokens.
                const std::vector<std::uint64_t> offsets = {0, tokens.size()};
                ScratchRows scratch(table);
                ASSERT_EQ(pool_sequences(table, ids, offsets, normalize, got.data(), &scratch), 1u);
                for (std::size_t i = 0; i < width; ++i) {
                    ASSERT_EQ(bits(got[i]), bits((*want)[i]))
                        << data_type_name(type) << " normalize=" << normalize << " i=" << i;
                }
            }
        }
    }
}

// The first columns of every row alone: the means hold the bits of the
// full pooling's first columns (every block size and tail of the kernels is
// crossed: 64-column blocks, 8-column blocks, single elements), and
// normalisation scales the cut vector.
TEST(TablePooling, FirstColumnsHaveTheBitsOfTheFullPooling) {
    std::mt19937_64 random(11);
    // 150 columns split into two blocks of 64, two of 8 and 6 single elements, so the full width
    // itself uses every path.
    const std::size_t rows = 30, width = 150;
    const std::vector<std::uint32_t> tokens = {0, 29, 17, 2, 29, 8, 1, 1, 20, 4, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
    // Four sequences of 1, 0, 3 and 17 tokens; the equal offsets 1, 1 make the empty one.
    const std::vector<std::uint64_t> offsets = {0, 1, 1, 4, tokens.size()};
    const std::size_t count = offsets.size() - 1;
    const IntView ids = int_view_of(tokens.data(), tokens.size());
    for (std::size_t t = 0; t < data_type_count; ++t) {
        const DataType type = static_cast<DataType>(t);
        const auto data = random_rows(type, rows * width, random);
        const Table table(type, width, rows, as_bytes(data));
        std::vector<float> full(count * width);
        ScratchRows full_scratch(table);
        // Pooled without normalisation, because the norm of a cut vector differs from that of the
        // full one; the loop below applies it to the cut copy.
        ASSERT_EQ(pool_sequences(table, ids, offsets, false, full.data(), &full_scratch), count);
        for (std::size_t columns : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 72u, 100u, 128u, 149u, 150u}) {
            for (bool normalize : {false, true}) {
                std::vector<float> got(count * columns, -1.0f);
                // The scratch rows are made for the same number of columns as the pooling call
                // below is given.
                ScratchRows scratch(table, columns);
                ASSERT_EQ(pool_sequences(table, ids, offsets, normalize, got.data(), &scratch, columns), count);
                for (std::size_t i = 0; i < count; ++i) {
                    // Rows of full lie width floats apart, while rows of got are packed columns
                    // floats apart.
                    std::vector<float> want(full.begin() + i * width, full.begin() + i * width + columns);
                    // An empty sequence is not divided: its row must have the same bits with
                    // normalisation on or off.
                    if (normalize && offsets[i + 1] > offsets[i]) pool::divide(want.data(), columns, pool::floored_norm(want.data(), columns));
                    for (std::size_t j = 0; j < columns; ++j) {
                        ASSERT_EQ(bits(got[i * columns + j]), bits(want[j]))
                            << data_type_name(type) << " columns=" << columns << " normalize=" << normalize
                            << " sequence=" << i << " j=" << j;
                    }
                }
            }
        }
    }
}

TEST(TablePooling, SequencesGoToTheirOwnRows) {
    // Rows (1, 2) and (5, 6). The first sequence averages both to (3, 4), whose norm 5 gives 0.6
    // and 0.8; the second is empty and gives NaNs; the third is row 1 alone, divided by sqrt(25 +
    // 36).
    const std::vector<float> stored = {1.0f, 2.0f, 5.0f, 6.0f};
    const Table table(DataType::F32, 2, 2, std::as_bytes(std::span(stored)));
    const std::vector<std::uint32_t> tokens = {0, 1, 1};
    const std::vector<std::uint64_t> offsets = {0, 2, 2, 3};
    std::vector<float> out(6, -1.0f);
    ASSERT_EQ(pool_sequences(table, int_view_of(tokens.data(), tokens.size()), offsets, true, out.data(), nullptr), 3u);
    EXPECT_EQ(out[0], 0.6f);
    EXPECT_EQ(out[1], 0.8f);
    EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[3]));
    EXPECT_EQ(out[4], 5.0f / std::sqrt(61.0f));
}

TEST(TablePooling, AnIdWithoutARowStopsAtItsSequence) {
    const std::vector<float> stored(6, 1.0f);
    const Table table(DataType::F32, 3, 2, std::as_bytes(std::span(stored)));
    // With two rows, only IDs 0 and 1 exist. The 2 at index 2 falls in the second sequence, so
    // pooling reports one finished sequence.
    const std::vector<std::uint32_t> tokens = {1, 0, 2, 1};
    const std::vector<std::uint64_t> offsets = {0, 2, 4};
    const IntView ids = int_view_of(tokens.data(), tokens.size());
    const auto invalid = find_invalid_id(table, ids, 0, ids.size);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->index, 2u);
    EXPECT_TRUE(invalid->value == 2);
    // The end of the range is exclusive: indexes 0 and 1 hold valid IDs and the bad one at 2 is
    // not looked at.
    EXPECT_FALSE(find_invalid_id(table, ids, 0, 2));
    std::vector<float> out(6);
    EXPECT_EQ(pool_sequences(table, ids, offsets, false, out.data(), nullptr), 1u);
}

TEST(Table, RowsAreWholeRowsInTheBytes) {
    // 28 bytes: three whole F32 rows of 8 bytes with 4 left over, no row of 32 bytes, and four U8
    // rows of 7 even though the header claims none.
    const std::vector<std::uint8_t> data(7 * 4);
    // The header may claim any number of rows; the bytes decide.
    EXPECT_EQ(Table(DataType::F32, 2, 100, as_bytes(data)).rows(), 3u);
    EXPECT_EQ(Table(DataType::F32, 8, 1, as_bytes(data)).rows(), 0u);
    EXPECT_EQ(Table(DataType::U8, 7, 0, as_bytes(data)).rows(), 4u);
    // A width whose row could never fit, even in 64 bits of bytes.
    EXPECT_EQ(Table(DataType::F64, std::uint64_t{1} << 62, 1, as_bytes(data)).rows(), 0u);

    // Rows of zero width take no bytes, so the bytes cannot limit them and the claimed 5 is kept.
    // has_row then accepts IDs past that count, up to the largest 32-bit value.
    const Table empty_rows(DataType::F16, 0, 5, {});
    EXPECT_EQ(empty_rows.rows(), 5u);
    EXPECT_TRUE(empty_rows.has_row(UINT32_MAX));
    // The 128-bit type holds an ID just past 32 bits, and -1 below, without wrapping into the
    // valid range.
    EXPECT_FALSE(empty_rows.has_row(i128{UINT32_MAX} + 1));
    EXPECT_FALSE(empty_rows.has_row(-1));
}

}  // namespace
}  // namespace corvanet
