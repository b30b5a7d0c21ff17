// The memory this process can get: the parsers of the kernel's texts, on
// fixtures, and the live answer within what the address-space limit allows.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <string_view>

#include "engine/memory.hpp"

namespace corvanet {
namespace {

using namespace memory_text;
using Bytes = std::optional<std::uint64_t>;

// The name has to match from the start of a line, so XMemAvailable yields nothing. A kB figure is
// multiplied by 1024: 23574028 kB becomes 24139804672 bytes. A product beyond 64 bits is held at
// UINT64_MAX instead of wrapping to a small number.
TEST(MemoryText, MemAvailable) {
    const std::string_view meminfo =
        "MemTotal:       32562100 kB\nMemFree:         1234567 kB\nMemAvailable:   23574028 kB\n"
        "Buffers:          123456 kB\n";
    const struct {
        std::string_view text;
        Bytes expected;
    } cases[] = {
        {meminfo, 23574028ull * 1024},
        {"MemAvailable: 5\n", 5},  // no unit: bytes
        {"MemAvailable:   18446744073709551615 kB\n", UINT64_MAX},  // saturates
        {"MemTotal:       32562100 kB\n", std::nullopt},
        {"MemAvailable:   many kB\n", std::nullopt},
        {"", std::nullopt},
        {"XMemAvailable: 7 kB\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mem_available(c.text), c.expected) << c.text;
}

// Room is limit minus usage, 1073741824 - 73741824 = 1000000000 in the first case. Usage above the
// limit gives 0, since an unsigned 100 - 250 would wrap to a huge value.
TEST(MemoryText, CgroupRoom) {
    const struct {
        std::string_view limit, usage;
        Bytes expected;
    } cases[] = {
        {"1073741824\n", "73741824\n", 1000000000},
        {"max\n", "73741824\n", std::nullopt},               // v2: no limit
        {"9223372036854771712\n", "4106977280\n", 9223372036854771712ull - 4106977280ull},  // v1: unlimited
        {"100\n", "250\n", 0},                                // over the limit
        {"", "5\n", std::nullopt},                             // missing file
        {"100\n", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_room(c.limit, c.usage), c.expected) << c.limit << c.usage;
}

TEST(MemoryText, CgroupPaths) {
    // Each line reads id:controllers:path. The v2 entry has id 0 and an empty controller list; the
    // v1 entry is found by its controller, wherever it stands.
    const std::string_view hybrid = "9:name=systemd:/\n4:memory:/jobs/abc\n1:cpu,cpuacct:/\n0::/user.slice\n";
    EXPECT_EQ(cgroup_v2_path(hybrid), "/user.slice");
    EXPECT_EQ(cgroup_v1_memory_path(hybrid), "/jobs/abc");
    // The controller is compared as a whole item of the comma-separated list, so memoryx below
    // does not count.
    EXPECT_EQ(cgroup_v1_memory_path("3:cpu,memory,pids:/a\n"), "/a");
    EXPECT_EQ(cgroup_v1_memory_path("3:memoryx:/a\n"), std::nullopt);
    EXPECT_EQ(cgroup_v2_path("0::/\n"), "/");
    EXPECT_EQ(cgroup_v2_path("4:memory:/jobs/abc\n"), std::nullopt);
    EXPECT_EQ(cgroup_v1_memory_path("0::/\n"), std::nullopt);
}

TEST(MemoryText, AddressSpaceRoom) {
    EXPECT_EQ(address_space_room(std::nullopt, "764 447 419 5 0 123 0\n", 4096), std::nullopt);
    // The first field counts pages: 1000 * 4096 = 4096000 bytes already in use.
    EXPECT_EQ(address_space_room(1 << 30, "1000 447 419 5 0 123 0\n", 4096), (1u << 30) - 4096000);
    // Those 4096000 bytes exceed the limit of 4096, so the room is 0.
    EXPECT_EQ(address_space_room(4096, "1000 447\n", 4096), 0u);
    EXPECT_EQ(address_space_room(1 << 30, "", 4096), 1u << 30);  // size unknown: the limit bounds
}

TEST(Memory, LiveAnswerRespectsTheAddressSpaceLimit) {
    struct rlimit limit;
    // Fatal on failure, because limit would otherwise be read uninitialised below.
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
    const std::uint64_t obtainable = obtainable_memory_bytes();
    EXPECT_GT(obtainable, 0u);
    if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_LE(obtainable, limit.rlim_cur);
    }
    EXPECT_TRUE(memory_allows(small_request_bytes - 1));
    // No machine can supply this many bytes, so the refusal holds wherever the test runs.
    EXPECT_FALSE(memory_allows(UINT64_MAX));
}

}  // namespace
}  // namespace corvanet
