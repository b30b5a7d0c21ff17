// engine/memory.cpp: the memory this process can obtain, from /proc, the
// resource limits and the cgroup's accounting.
#include "memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvanet {

namespace {

constexpr std::uint64_t unknown = UINT64_MAX;
constexpr std::uint64_t always_allowed_bytes = std::uint64_t{64} << 20;

// The "MemAvailable:" line of /proc/meminfo, in bytes.
std::uint64_t meminfo_available() noexcept {
    std::FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) return unknown;
    std::uint64_t result = unknown;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            result = kib > unknown / 1024 ? unknown : kib * 1024;
            break;
        }
    }
    std::fclose(file);
    return result;
}

// One number from a cgroup file; "max" and anything unreadable are unknown.
std::uint64_t read_number(const char* path) noexcept {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return unknown;
    unsigned long long value = 0;
    const bool ok = std::fscanf(file, "%llu", &value) == 1;
    std::fclose(file);
    return ok ? value : unknown;
}

// Room left in this process's cgroup (v2, mounted at the usual place).
std::uint64_t cgroup_room() noexcept {
    const std::uint64_t limit = read_number("/sys/fs/cgroup/memory.max");
    if (limit == unknown) return unknown;
    const std::uint64_t used = read_number("/sys/fs/cgroup/memory.current");
    if (used == unknown) return limit;
    return used >= limit ? 0 : limit - used;
}

// Room left under RLIMIT_AS: the limit minus the current virtual size.
std::uint64_t address_space_room() noexcept {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unknown;
    std::FILE* file = std::fopen("/proc/self/statm", "re");
    if (file == nullptr) return limit.rlim_cur;
    unsigned long long pages = 0;
    const bool ok = std::fscanf(file, "%llu", &pages) == 1;
    std::fclose(file);
    if (!ok) return limit.rlim_cur;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t used = pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
    return used >= limit.rlim_cur ? 0 : limit.rlim_cur - used;
}

}  // namespace

std::uint64_t obtainable_memory_bytes() noexcept {
    return std::min({meminfo_available(), cgroup_room(), address_space_room()});
}

bool memory_allows(std::uint64_t bytes) noexcept {
    return bytes < always_allowed_bytes || bytes <= obtainable_memory_bytes();
}

}  // namespace corvanet
