// engine/result_storage.hpp: storage for results of many vectors. A large
// result is a mapping of its own, and the last one freed is kept (its pages
// given back lazily) for the next result of about its size: a fresh result
// would otherwise pay a page fault for every 4 KiB at its first write, which
// on a large call costs as much as the pooling.
#pragma once

#include <cstddef>

namespace corvanet {

struct ResultStorage {
    void* data = nullptr;
    std::size_t capacity = 0;  // bytes of the mapping; 0 for a plain allocation
};

// Storage for bytes (at least 1), or data == nullptr when it cannot be had.
// The caller has judged the size against the memory the process can
// obtain. Its contents are unspecified: every byte is written by pooling.
ResultStorage take_result_storage(std::size_t bytes) noexcept;

// Frees storage from take_result_storage, or keeps it for the next.
void give_result_storage(ResultStorage storage) noexcept;

// Unmaps every block kept for reuse and returns their bytes. Kept pages the
// kernel has not yet taken back still count against an address-space limit
// (and, until reclaimed, in the resident size): a request refused while
// blocks are kept may fit once they are gone.
std::size_t release_kept_result_storage() noexcept;

}  // namespace corvanet
