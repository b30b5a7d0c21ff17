// engine/memory.hpp: how much memory this process can still obtain, judged
// before any allocation whose size comes from a file or a result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvanet {

// Bytes this process can still obtain now: the least of the kernel's
// MemAvailable, the room under the cgroup limit of this process's cgroup and
// of each one above it (v2 memory.max less memory.current, v1
// memory.limit_in_bytes less memory.usage_in_bytes, where present and not
// unlimited; the usage counts the cgroup's page cache, so its inactive file
// pages, which the kernel reclaims before it would kill, count as room, as
// MemAvailable counts them for the machine), and RLIMIT_AS less the current
// address-space size. Read afresh
// at each call: a few system calls, cheap beside a load or a large result.
std::uint64_t obtainable_memory_bytes() noexcept;

// Whether bytes more can be had now. Requests below small_request_bytes
// answer yes without reading anything: an ordinary allocation failure
// reports those, and small calls stay cheap.
bool memory_allows(std::uint64_t bytes) noexcept;

inline constexpr std::uint64_t small_request_bytes = std::uint64_t{64} << 20;

// The parsers behind obtainable_memory_bytes, pure functions over the texts
// the kernel gives, so they can be tested on fixtures.
namespace memory_text {

// MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> mem_available(std::string_view meminfo) noexcept;

// A cgroup's limit less its usage, of which reclaimable bytes do not count
// (0 when usage is above the limit); nullopt when the limit is "max" or
// either text is not a number.
std::optional<std::uint64_t> cgroup_room(std::string_view limit, std::string_view usage,
                                         std::uint64_t reclaimable = 0) noexcept;

// The value of the line "key value" of a memory.stat text; nullopt when
// there is none or it is not a number.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) noexcept;

// The cgroup path of this process from /proc/self/cgroup: the v2 entry
// ("0::/path"), or the v1 hierarchy whose controllers include memory.
std::optional<std::string_view> cgroup_v2_path(std::string_view proc_cgroup) noexcept;
std::optional<std::string_view> cgroup_v1_memory_path(std::string_view proc_cgroup) noexcept;

// The address-space limit less the current size (the first field of
// /proc/self/statm, in pages); nullopt for no limit.
std::optional<std::uint64_t> address_space_room(std::optional<std::uint64_t> limit, std::string_view statm,
                                                std::uint64_t page_size) noexcept;

}  // namespace memory_text

// A small kernel text read into buffer, without allocating (this runs where
// memory may be short): the whole file when it fits, else only the lines
// that fit whole, so that a number cut short is never read as a smaller
// one; empty when it cannot be read.
std::string_view read_small_file(const char* path, std::span<char> buffer) noexcept;

}  // namespace corvanet
