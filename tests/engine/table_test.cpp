// Tests of the read-only table view and pooling from it: the same bits as
// StaticEmbedding::embed_tokens for every element type, the ID checks, the
// integer views, the shared finish step and the memory judgement.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/int_view.hpp"
#include "engine/memory.hpp"
#include "model_dir.hpp"
#include "engine/pool.hpp"
#include "engine/static_embedding.hpp"
#include "engine/table.hpp"

namespace corvanet {
namespace {

using testing::ModelDir;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& data) {
    return std::as_bytes(std::span(data));
}

// Random stored elements of a type; floats get moderate exponents, and the
// half-precision types a NaN or two.
std::vector<std::uint8_t> random_rows(DataType type, std::size_t count, std::mt19937_64& random) {
    const std::size_t w = element_width(type);
    std::vector<std::uint8_t> data(count * w);
    for (std::size_t i = 0; i < data.size(); i += w) {
        const std::uint64_t r = random();
        if (type == DataType::F32) {
            const float x = std::ldexp(static_cast<float>(static_cast<std::int32_t>(r)), -28);
            std::memcpy(&data[i], &x, 4);
        } else if (type == DataType::F64) {
            const double x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(r)), -60);
            std::memcpy(&data[i], &x, 8);
        } else if (type == DataType::F16 || type == DataType::BF16) {
            std::uint16_t h = static_cast<std::uint16_t>(r) & (type == DataType::F16 ? 0xBBFF : 0xBF7F);
            if (r % 97 == 0) h = 0x7E01;
            std::memcpy(&data[i], &h, 2);
        } else {
            std::memcpy(&data[i], &r, w);
        }
    }
    return data;
}

TEST(TablePooling, SameBitsAsStaticEmbeddingForEveryType) {
    std::mt19937_64 random(7);
    const std::size_t rows = 40, width = 37;
    for (std::size_t t = 0; t < data_type_count; ++t) {
        const DataType type = static_cast<DataType>(t);
        const auto data = random_rows(type, rows * width, random);
        ModelDir dir;
        dir.write(std::string(R"({"t":{"dtype":")") + std::string(data_type_name(type)) +
                      R"(","shape":[40,37],"data_offsets":[0,)" + std::to_string(data.size()) + "]}}",
                  data);
        const Table table(type, width, rows, as_bytes(data));
        const std::vector<std::vector<std::uint32_t>> sequences = {{}, {3}, {5, 5, 5}, {0, 39, 17, 2, 39, 8, 1, 1, 30}};
        for (bool normalize : {false, true}) {
            auto model = StaticEmbedding::from_dir(dir.path(), normalize);
            ASSERT_TRUE(model.has_value());
            for (const auto& tokens : sequences) {
                const auto want = model->embed_tokens(tokens);
                ASSERT_TRUE(want.has_value());
                std::vector<float> got(width, -1.0f), scratch(width);
                const IntView ids = int_view_of(tokens.data(), tokens.size());
                ASSERT_TRUE(pool_sequence(table, ids, 0, tokens.size(), normalize, got.data(), scratch.data()));
                for (std::size_t i = 0; i < width; ++i) {
                    ASSERT_EQ(bits(got[i]), bits((*want)[i]))
                        << data_type_name(type) << " normalize=" << normalize << " i=" << i;
                }
            }
        }
    }
}

TEST(TablePooling, SequencesGoToTheirOwnRows) {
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
    const std::vector<std::uint32_t> tokens = {1, 0, 2, 1};
    const std::vector<std::uint64_t> offsets = {0, 2, 4};
    const IntView ids = int_view_of(tokens.data(), tokens.size());
    EXPECT_EQ(find_invalid_id(table, ids), 2u);
    std::vector<float> out(6);
    EXPECT_EQ(pool_sequences(table, ids, offsets, false, out.data(), nullptr), 1u);
}

TEST(Table, RowsAreWholeRowsInTheBytes) {
    const std::vector<std::uint8_t> data(7 * 4);
    // The header may claim any number of rows; the bytes decide.
    EXPECT_EQ(Table(DataType::F32, 2, 100, as_bytes(data)).rows(), 3u);
    EXPECT_EQ(Table(DataType::F32, 8, 1, as_bytes(data)).rows(), 0u);
    EXPECT_EQ(Table(DataType::U8, 7, 0, as_bytes(data)).rows(), 4u);
    // A width whose row could never fit, even in 64 bits of bytes.
    EXPECT_EQ(Table(DataType::F64, std::uint64_t{1} << 62, 1, as_bytes(data)).rows(), 0u);

    const Table empty_rows(DataType::F16, 0, 5, {});
    EXPECT_EQ(empty_rows.rows(), 5u);
    EXPECT_TRUE(empty_rows.has_row(UINT32_MAX));
    EXPECT_FALSE(empty_rows.has_row(i128{UINT32_MAX} + 1));
    EXPECT_FALSE(empty_rows.has_row(-1));
}

TEST(IntView, ReadsEveryKindAtAnyStride) {
    const std::int16_t values[] = {-3, 7, -32768, 32767};
    const IntView backwards{reinterpret_cast<const std::byte*>(&values[3]), 4, -2, IntKind::I16};
    EXPECT_EQ(backwards.at(0), 32767);
    EXPECT_EQ(backwards.at(2), 7);
    EXPECT_EQ(backwards.at(3), -3);

    const std::uint64_t wide[] = {UINT64_MAX, 0};
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(wide), 2, 8, IntKind::U64}.at(0)), i128{UINT64_MAX});
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(wide), 2, 8, IntKind::I64}.at(0)), -1);
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(wide), 3, 0, IntKind::U8}.at(2)), 255);
    const std::uint8_t bytes[] = {0x80, 0xFF};
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(bytes), 2, 1, IntKind::I8}.at(0)), -128);
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(bytes), 1, 1, IntKind::U16}.at(0)), 0xFF80);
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

TEST(Memory, SmallAlwaysHugeNever) {
    EXPECT_TRUE(memory_allows(0));
    EXPECT_TRUE(memory_allows((std::uint64_t{64} << 20) - 1));
    EXPECT_FALSE(memory_allows(std::uint64_t{1} << 62));
    EXPECT_GT(obtainable_memory_bytes(), 0u);
}

}  // namespace
}  // namespace corvanet
