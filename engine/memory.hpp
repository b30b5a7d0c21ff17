// engine/memory.hpp: how much memory this process can still obtain, so that
// a size taken from a file or a call is judged before it is allocated.
#pragma once

#include <cstdint>

namespace corvanet {

// The smallest of: the memory the kernel reports as available, the room
// left under the address-space limit, and the room left in the memory
// cgroup. Asked afresh on every call; UINT64_MAX when nothing can be read.
std::uint64_t obtainable_memory_bytes() noexcept;

// Whether an allocation of bytes may be attempted now. Small requests
// (below 64 MiB) always may: refusing them would protect nothing.
bool memory_allows(std::uint64_t bytes) noexcept;

}  // namespace corvanet
