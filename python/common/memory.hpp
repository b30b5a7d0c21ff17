// python/common/memory.hpp: the extension modules' judgement of a request
// against the memory the process can get, with the result blocks kept for
// reuse given back before a refusal.
#pragma once

#include <cstdint>

namespace corvanet::py {

// Whether bytes more can be had now: judged, and if refused, judged again
// once the kept result blocks are unmapped.
bool batch_memory_allows(std::uint64_t bytes) noexcept;

}  // namespace corvanet::py
