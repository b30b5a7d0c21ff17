// Result storage: a large block freed is handed to the next result of about
// its size, with its contents writable; small results and results of other
// sizes get storage of their own.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/result_storage.hpp"

namespace corvanet {
namespace {

TEST(ResultStorage, AFreedBlockServesTheNextResultOfAboutItsSize) {
    const std::size_t large = std::size_t{8} << 20;
    ResultStorage first = take_result_storage(large);
    ASSERT_NE(first.data, nullptr);
    std::memset(first.data, 1, large);
    void* const block = first.data;
    give_result_storage(first);

    // Less than half the block: storage of its own.
    ResultStorage small = take_result_storage(large / 2 - 4096);
    ASSERT_NE(small.data, nullptr);
    EXPECT_NE(small.data, block);

    ResultStorage again = take_result_storage(large - 100);
    ASSERT_NE(again.data, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(again.data, block);
    EXPECT_GE(again.capacity, large - 100);
#endif
    std::memset(again.data, 2, large - 100);
    give_result_storage(again);
    give_result_storage(small);

    // A result of a few bytes is a plain allocation, never kept.
    ResultStorage tiny = take_result_storage(0);
    ASSERT_NE(tiny.data, nullptr);
    EXPECT_EQ(tiny.capacity, 0u);
    give_result_storage(tiny);
}

TEST(ResultStorage, ManyBlocksFreedAtOnceAreAllUsable) {
    ResultStorage blocks[40];
    for (std::size_t i = 0; i < 40; ++i) {
        blocks[i] = take_result_storage((std::size_t{1} << 20) * (1 + i % 5));
        ASSERT_NE(blocks[i].data, nullptr);
        std::memset(blocks[i].data, static_cast<int>(i), std::size_t{1} << 20);
    }
    for (ResultStorage& block : blocks) give_result_storage(block);
    for (std::size_t i = 0; i < 40; ++i) {
        blocks[i] = take_result_storage((std::size_t{1} << 20) * (1 + i % 5));
        ASSERT_NE(blocks[i].data, nullptr);
        std::memset(blocks[i].data, 0, std::size_t{1} << 20);
    }
    for (ResultStorage& block : blocks) give_result_storage(block);
}

TEST(ResultStorage, ReleasingTheKeptBlocksUnmapsThemAll) {
    (void)release_kept_result_storage();
    const std::size_t large = std::size_t{4} << 20;
    ResultStorage first = take_result_storage(large);
    ResultStorage second = take_result_storage(2 * large);
    ASSERT_NE(first.data, nullptr);
    ASSERT_NE(second.data, nullptr);
    const std::size_t held = first.capacity + second.capacity;
    give_result_storage(first);
    give_result_storage(second);
#if defined(__SANITIZE_ADDRESS__)
    (void)held;
    EXPECT_EQ(release_kept_result_storage(), 0u);  // nothing is mapped there
#else
    EXPECT_EQ(release_kept_result_storage(), held);
#endif
    EXPECT_EQ(release_kept_result_storage(), 0u);
    ResultStorage fresh = take_result_storage(large);
    ASSERT_NE(fresh.data, nullptr);
    std::memset(fresh.data, 3, large);
    give_result_storage(fresh);
}

}  // namespace
}  // namespace corvanet
