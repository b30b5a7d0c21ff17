// IntView: integers of every width and signedness read in place, at any
// stride, negative and zero included.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/int_view.hpp"

namespace corvanet {
namespace {

TEST(IntView, ReadsEveryKindAtAnyStride) {
    const std::int16_t values[] = {-3, 7, -32768, 32767};
    // Starts at the last element with a stride of -2 bytes, so at(2) reads values[1], which is 7.
    const IntView backwards{reinterpret_cast<const std::byte*>(&values[3]), 4, -2, IntKind::I16};
    EXPECT_EQ(backwards.at(0), 32767);
    EXPECT_EQ(backwards.at(2), 7);
    EXPECT_EQ(backwards.at(3), -3);

    const std::uint64_t wide[] = {UINT64_MAX, 0};
    // The same eight bytes give 2^64 - 1 here and -1 as I64 below, so results need a type wider
    // than 64 bits.
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(wide), 2, 8, IntKind::U64}.at(0)), i128{UINT64_MAX});
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(wide), 2, 8, IntKind::I64}.at(0)), -1);
    // With stride 0 all three indices read the first byte.
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(wide), 3, 0, IntKind::U8}.at(2)), 255);
    const std::uint8_t bytes[] = {0x80, 0xFF};
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(bytes), 2, 1, IntKind::I8}.at(0)), -128);
    // Bytes 80 FF, low byte first.
    EXPECT_EQ((IntView{reinterpret_cast<const std::byte*>(bytes), 1, 1, IntKind::U16}.at(0)), 0xFF80);
}

}  // namespace
}  // namespace corvanet
