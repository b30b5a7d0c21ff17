// The row cache: rows found by token after any growth, the memory it holds
// beyond the rows, and its invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/internal_failure.hpp"
#include "engine/row_cache.hpp"

namespace corvanet {
namespace {

constexpr std::size_t width = 256;
constexpr std::size_t row_bytes = width * sizeof(float);

// Caches the rows of tokens, in calls of `per_call` tokens as the model
// object does (one prepare, then reserve/commit per row); each row holds its
// token in every element.
void insert(RowCache& cache, const std::vector<std::uint32_t>& tokens, std::size_t per_call) {
    for (std::size_t first = 0; first < tokens.size(); first += per_call) {
        const std::size_t last = std::min(tokens.size(), first + per_call);
        cache.prepare(last - first, width);
        for (std::size_t k = first; k < last; ++k) {
            float* row = cache.reserve(tokens[k], width);
            std::fill(row, row + width, static_cast<float>(tokens[k]));
            cache.commit(tokens[k]);
        }
    }
}

std::vector<std::uint32_t> distinct_random_tokens(std::size_t count, std::uint32_t below) {
    std::vector<std::uint32_t> all(below);
    for (std::uint32_t t = 0; t < below; ++t) all[t] = t;
    std::shuffle(all.begin(), all.end(), std::mt19937(7));
    all.resize(count);
    return all;
}

TEST(RowCache, FindsEveryRowAfterGrowth) {
    RowCache cache;
    EXPECT_EQ(cache.find(0), nullptr);
    // Far apart, near each other and at the ends of the range; enough rows
    // to move the first chunk and fill several more.
    std::vector<std::uint32_t> tokens = {0, 0xFFFFFFFF, 1, 64, 65, 0x80000000};
    for (std::uint32_t t = 1000; tokens.size() < 700; t += 17) tokens.push_back(t);
    for (std::size_t per_call : {std::size_t{1}, std::size_t{128}}) {
        RowCache grown;
        insert(grown, tokens, per_call);
        EXPECT_EQ(grown.size(), tokens.size());
        for (std::uint32_t t : tokens) {
            const float* row = grown.find(t);
            ASSERT_NE(row, nullptr) << t;
            EXPECT_EQ(row[0], static_cast<float>(t));
            EXPECT_EQ(row[width - 1], static_cast<float>(t));
        }
        for (std::uint32_t absent : {2u, 63u, 1001u, 0xFFFFFFFEu, 0x7FFFFFFFu}) EXPECT_EQ(grown.find(absent), nullptr);
    }
}

// What the cache holds beyond its rows: a few rows take little more than
// themselves (a chunk per row, or a page per scattered token, would show),
// and scattered tokens cost a few per cent.
TEST(RowCache, MemoryBeyondTheRows) {
    const struct {
        std::size_t rows;
        std::size_t per_call;
        std::size_t at_most;  // bytes
    } cases[] = {
        // The first chunk doubles as rows come.
        {1, 1, 1 * row_bytes + 1024},
        {3, 1, 4 * row_bytes + 1024},
        {20, 1, 32 * row_bytes + 1024},
        {3, 3, 4 * row_bytes + 1024},
        // One chunk of 64 KiB may stand partly unused; the index takes at
        // most 32 bytes a row.
        {1000, 1, 1000 * row_bytes + (64 << 10) + 32 * 1000},
        {10000, 128, 10000 * row_bytes * 105 / 100},
    };
    for (const auto& c : cases) {
        RowCache cache;
        EXPECT_EQ(cache.memory_bytes(), 0u);
        insert(cache, distinct_random_tokens(c.rows, 250002), c.per_call);
        EXPECT_GE(cache.memory_bytes(), c.rows * row_bytes);
        EXPECT_LE(cache.memory_bytes(), c.at_most) << c.rows << " rows";
    }
}

// A width of 0 or a width unlike the rows before is a broken invariant of
// the caller, reported with where it was found, not as a memory shortage.
TEST(RowCache, WidthInvariant) {
    const auto failure = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const InternalFailure& failure) {
            EXPECT_TRUE(std::string(failure.where().file_name()).ends_with("row_cache.cpp"))
                << failure.where().file_name();
            return failure.message();
        }
        return "no failure";
    };
    RowCache cache;
    EXPECT_EQ(failure([&] { cache.reserve(1, 0); }), "a row cache entry must have a width of at least 1");
    EXPECT_EQ(failure([&] { cache.prepare(3, 0); }), "a row cache entry must have a width of at least 1");
    cache.reserve(1, width);
    cache.commit(1);
    EXPECT_EQ(failure([&] { cache.reserve(2, width + 1); }), "row cache width changed from 256 to 257");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_NE(cache.find(1), nullptr);
}

}  // namespace
}  // namespace corvanet
