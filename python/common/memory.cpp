// python/common/memory.cpp: requests judged against the memory the process
// can get, kept result blocks released before a refusal.
#include "python/common/memory.hpp"

#include "engine/memory.hpp"
#include "engine/result_storage.hpp"

namespace corvanet::py {

bool batch_memory_allows(std::uint64_t bytes) noexcept {
    if (memory_allows(bytes)) return true;
    // Freed results kept for reuse still hold address space, and resident
    // pages until the kernel takes them: no request is refused for them.
    return release_kept_result_storage() != 0 && memory_allows(bytes);
}

}  // namespace corvanet::py
