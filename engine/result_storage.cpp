// engine/result_storage.cpp: mapped result storage and the blocks kept.
#include "engine/result_storage.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace corvanet {

namespace {

// Below this a result is a plain allocation: few pages, few faults.
constexpr std::size_t mapped_from = std::size_t{1} << 20;

constexpr std::size_t page_rounded(std::size_t bytes) noexcept {
    constexpr std::size_t page = 4096;
    return (bytes + page - 1) / page * page;
}

// The blocks kept: a few (two for each thread of a typical pool of workers
// that each make a result per call, so results of two sizes take turns),
// their pages marked free (MADV_FREE), so the
// kernel takes them back under memory pressure instead of swapping, and
// while it has not, writing them costs no fault. A block serves a result of
// at least half its size, so a small result does not hold a large block.
constexpr std::size_t kept_blocks = 16;
constexpr std::size_t kept_bytes = std::size_t{1} << 30;

std::mutex kept_mutex;
ResultStorage kept[kept_blocks];

ResultStorage take_kept(std::size_t capacity) noexcept {
    std::lock_guard lock(kept_mutex);
    for (ResultStorage& block : kept) {
        if (block.data != nullptr && block.capacity >= capacity && block.capacity / 2 <= capacity) {
            return std::exchange(block, ResultStorage{});
        }
    }
    return {};
}

// Keeps storage as the newest block; the oldest leave while there are more
// than kept_blocks or kept_bytes in all. Returns how many left, into gone,
// to be unmapped outside the lock.
std::size_t keep(ResultStorage storage, ResultStorage (&gone)[kept_blocks + 1]) noexcept {
    std::lock_guard lock(kept_mutex);
    ResultStorage all[kept_blocks + 1];
    std::size_t count = 0, total = 0;
    for (const ResultStorage& block : kept) {
        if (block.data != nullptr) all[count++] = block, total += block.capacity;
    }
    all[count++] = storage;
    total += storage.capacity;
    std::size_t first = 0;
    while (count - first > kept_blocks || total > kept_bytes) total -= all[first++].capacity;
    for (std::size_t i = 0; i < kept_blocks; ++i) kept[i] = first + i < count ? all[first + i] : ResultStorage{};
    for (std::size_t i = 0; i < first; ++i) gone[i] = all[i];
    return first;
}

}  // namespace

ResultStorage take_result_storage(std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer watches the bounds of heap blocks, not of mappings.
    constexpr bool map = false;
#else
    const bool map = bytes >= mapped_from;
#endif
    if (!map) return {std::malloc(bytes == 0 ? 1 : bytes), 0};
    const std::size_t capacity = page_rounded(bytes);
    if (ResultStorage reused = take_kept(capacity); reused.data != nullptr) return reused;
    // Plain pages, faulted in as pooling first writes them. Not huge pages:
    // with the kernel's usual "madvise" defrag setting a large request can
    // stall for seconds in compaction when memory is fragmented (measured:
    // 9.8 s for 1 GB on a busy machine). Nor faulted in up front
    // (MADV_POPULATE_WRITE): that saves a third of the faults' time on one
    // thread, but holds the address-space lock that other threads' mappings
    // wait for, and halved the speed-up of 8 threads.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    return {p, capacity};
}

void give_result_storage(ResultStorage storage) noexcept {
    if (storage.data == nullptr) return;
    if (storage.capacity == 0) {
        std::free(storage.data);
        return;
    }
    ::madvise(storage.data, storage.capacity, MADV_FREE);
    ResultStorage gone[kept_blocks + 1];
    const std::size_t count = keep(storage, gone);
    for (std::size_t i = 0; i < count; ++i) ::munmap(gone[i].data, gone[i].capacity);
}

std::size_t release_kept_result_storage() noexcept {
    ResultStorage gone[kept_blocks];
    {
        std::lock_guard lock(kept_mutex);
        for (std::size_t i = 0; i < kept_blocks; ++i) gone[i] = std::exchange(kept[i], ResultStorage{});
    }
    std::size_t released = 0;
    for (const ResultStorage& block : gone) {
        if (block.data == nullptr) continue;
        ::munmap(block.data, block.capacity);
        released += block.capacity;
    }
    return released;
}

}  // namespace corvanet
