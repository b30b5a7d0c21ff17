// The memory this process can get: the parsers of the kernel's texts, on
// fixtures, and the live answer within what the address-space limit allows.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <string_view>

#include "engine/memory.hpp"
#include "test_files.hpp"

namespace corvanet {
namespace {

using namespace memory_text;
using Bytes = std::optional<std::uint64_t>;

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
    // Reclaimable page cache is room, never more than the usage.
    EXPECT_EQ(cgroup_room("1000\n", "900\n", 800), 900u);
    EXPECT_EQ(cgroup_room("1000\n", "900\n", 5000), 1000u);
    EXPECT_EQ(cgroup_room("100\n", "250\n", 100), 0u);
    EXPECT_EQ(cgroup_room("max\n", "250\n", 100), std::nullopt);
}

// memory.stat as v2 and v1 write it: the reclaimable page cache is v2's
// inactive_file, v1's total_inactive_file (the cgroup and those below it, as
// its usage counts them); the v1 file also holds the cgroup's own
// inactive_file, which must not be taken for the total.
TEST(MemoryText, StatValue) {
    const std::string_view v2 =
        "anon 1302528\nfile 838860800\nkernel 2748416\nactive_file 4096\ninactive_file 838856704\n"
        "unevictable 0\n";
    const std::string_view v1 =
        "cache 339968\nrss 1839104\ninactive_file 122880\nactive_file 212992\n"
        "hierarchical_memory_limit 9223372036854771712\ntotal_cache 339968\ntotal_inactive_file 838860800\n"
        "total_active_file 212992\n";
    EXPECT_EQ(stat_value(v2, "inactive_file"), 838856704u);
    EXPECT_EQ(stat_value(v1, "total_inactive_file"), 838860800u);
    EXPECT_EQ(stat_value(v1, "inactive_file"), 122880u);
    EXPECT_EQ(stat_value(v2, "total_inactive_file"), std::nullopt);
    EXPECT_EQ(stat_value("inactive_filex 5\n", "inactive_file"), std::nullopt);
    EXPECT_EQ(stat_value("inactive_file many\n", "inactive_file"), std::nullopt);
    EXPECT_EQ(stat_value("", "inactive_file"), std::nullopt);
}

// A file that fills the buffer or runs past it: what comes back is whole
// lines, never a number cut short.
TEST(Memory, ReadSmallFile) {
    testing::TempDir dir;
    char buffer[16];
    const struct {
        std::string_view contents, expected;
    } cases[] = {
        {"limit 123456\n", "limit 123456\n"},                   // fits
        {"a 1\nlimit 12345\n", "a 1\nlimit 12345\n"},         // exactly fills it
        {"a 1\nlimit 123456\n", "a 1\n"},                     // one byte more: the cut line goes
        {"a 1\nb 2\nlimit 123456789\n", "a 1\nb 2\n"},
        {"max", "max"},                                        // no line feed, but whole
        {"0123456789abcdefg", ""},                             // no whole line fits
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("text", c.contents);
        EXPECT_EQ(read_small_file(path.c_str(), buffer), c.expected) << c.contents;
    }
    EXPECT_EQ(read_small_file(dir.path("absent").c_str(), buffer), "");
}

TEST(MemoryText, CgroupPaths) {
    const std::string_view hybrid = "9:name=systemd:/\n4:memory:/jobs/abc\n1:cpu,cpuacct:/\n0::/user.slice\n";
    EXPECT_EQ(cgroup_v2_path(hybrid), "/user.slice");
    EXPECT_EQ(cgroup_v1_memory_path(hybrid), "/jobs/abc");
    EXPECT_EQ(cgroup_v1_memory_path("3:cpu,memory,pids:/a\n"), "/a");
    EXPECT_EQ(cgroup_v1_memory_path("3:memoryx:/a\n"), std::nullopt);
    EXPECT_EQ(cgroup_v2_path("0::/\n"), "/");
    EXPECT_EQ(cgroup_v2_path("4:memory:/jobs/abc\n"), std::nullopt);
    EXPECT_EQ(cgroup_v1_memory_path("0::/\n"), std::nullopt);
}

TEST(MemoryText, AddressSpaceRoom) {
    EXPECT_EQ(address_space_room(std::nullopt, "764 447 419 5 0 123 0\n", 4096), std::nullopt);
    EXPECT_EQ(address_space_room(1 << 30, "1000 447 419 5 0 123 0\n", 4096), (1u << 30) - 4096000);
    EXPECT_EQ(address_space_room(4096, "1000 447\n", 4096), 0u);
    EXPECT_EQ(address_space_room(1 << 30, "", 4096), 1u << 30);  // size unknown: the limit bounds
}

TEST(Memory, LiveAnswerRespectsTheAddressSpaceLimit) {
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
    const std::uint64_t obtainable = obtainable_memory_bytes();
    EXPECT_GT(obtainable, 0u);
    if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_LE(obtainable, limit.rlim_cur);
    }
    EXPECT_TRUE(memory_allows(small_request_bytes - 1));
    EXPECT_FALSE(memory_allows(UINT64_MAX));
}

TEST(Memory, SmallAlwaysHugeNever) {
    EXPECT_TRUE(memory_allows(0));
    EXPECT_TRUE(memory_allows((std::uint64_t{64} << 20) - 1));
    EXPECT_FALSE(memory_allows(std::uint64_t{1} << 62));
    EXPECT_GT(obtainable_memory_bytes(), 0u);
}

}  // namespace
}  // namespace corvanet
