// engine/row_cache.cpp: the seeded token index and the chunked row storage.
#include "engine/row_cache.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "engine/internal_failure.hpp"

namespace corvanet {

namespace {

// Chunks of about this size: large enough that allocation is rare, small
// enough that the unused tail of the last one stays a small share.
constexpr std::size_t chunk_bytes = std::size_t{64} << 10;

std::uint64_t random_seed() noexcept {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy yet: the clock still varies the layout between objects.
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

// A 64-bit mix (splitmix64's finaliser), to draw a second value from the seed.
std::uint64_t mix(std::uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

}  // namespace

RowCache::RowCache() noexcept : seed_(random_seed()), multiplier_(mix(seed_) | 1) {}

void RowCache::check_width(std::size_t width) {
    if (width == 0) throw InternalFailure("a row cache entry must have a width of at least 1");
    if (width_ != 0 && width != width_) {
        throw InternalFailure("row cache width changed from " + std::to_string(width_) + " to " +
                              std::to_string(width));
    }
    if (width_ == 0) {
        if (width > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
        const std::size_t per_chunk = std::max<std::size_t>(1, chunk_bytes / (width * sizeof(float)));
        chunk_bits_ = static_cast<unsigned>(std::bit_width(per_chunk) - 1);
        chunk_mask_ = (std::uint32_t{1} << chunk_bits_) - 1;
        width_ = width;
    }
}

// Room in the index for rows more entries at no more than half load.
void RowCache::grow_slots(std::size_t rows) {
    // Row numbers are 32 bits and one value marks an empty slot.
    if (rows > empty_row - count_) throw std::bad_alloc();
    const std::size_t wanted = count_ + rows;
    if (wanted * 2 <= slots_.size()) return;
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(wanted * 2, 16));
    std::vector<Slot> slots(capacity, Slot{0, empty_row});
    const unsigned shift = static_cast<unsigned>(64 - std::countr_zero(capacity));
    const std::size_t mask = capacity - 1;
    for (const Slot slot : slots_) {
        if (slot.row == empty_row) continue;
        std::size_t i = static_cast<std::size_t>(((slot.token ^ seed_) * multiplier_) >> shift);
        while (slots[i].row != empty_row) i = (i + 1) & mask;
        slots[i] = slot;
    }
    slots_ = std::move(slots);
    shift_ = shift;
    mask_ = mask;
}

// Storage for rows more rows.
void RowCache::grow_rows(std::size_t rows) {
    const std::size_t per_chunk = std::size_t{1} << chunk_bits_;
    const std::size_t wanted = count_ + rows;
    std::size_t capacity = chunks_.size() <= 1 ? first_chunk_rows_ : chunks_.size() * per_chunk;
    if (wanted <= capacity) return;
    if (capacity < per_chunk) {
        // The first chunk starts at the rows asked for and at least doubles
        // up to a full chunk, so a model used for a handful of tokens stays
        // small. Its rows move with it, which is why the index holds row
        // numbers, not addresses.
        std::size_t first = std::max(first_chunk_rows_ * 2, std::bit_ceil(std::min(wanted, per_chunk)));
        first = std::min(first, per_chunk);
        auto chunk = std::unique_ptr<float[]>(new float[first * width_]);
        if (count_ != 0) std::memcpy(chunk.get(), chunks_[0].get(), count_ * width_ * sizeof(float));
        if (chunks_.empty()) {
            chunks_.push_back(std::move(chunk));
        } else {
            chunks_[0] = std::move(chunk);
        }
        first_chunk_rows_ = first;
        capacity = first;
    }
    if (wanted <= capacity) return;
    const std::size_t more = (wanted - capacity + per_chunk - 1) / per_chunk;
    chunks_.reserve(chunks_.size() + more);
    for (std::size_t k = 0; k < more; ++k) chunks_.push_back(std::unique_ptr<float[]>(new float[per_chunk * width_]));
}

// Fresh memory costs a page fault per 4 KiB at its first write, and on a
// call of new rows those traps, not the decoding, take most of the time. The
// pages the call will fill are faulted in by one request instead; it is only
// advice (older kernels refuse it), and the pages would be written anyway.
void RowCache::populate(std::size_t first_row, std::size_t rows) const noexcept {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGE_SIZE));
    const std::size_t row_bytes = width_ * sizeof(float);
    std::size_t row = first_row;
    const std::size_t end = first_row + rows;
    while (row < end) {
        const std::size_t chunk_end = ((row >> chunk_bits_) + 1) << chunk_bits_;
        const std::size_t last = std::min(end, chunk_end);
        const auto from = reinterpret_cast<std::uintptr_t>(row_address(static_cast<std::uint32_t>(row)));
        const std::uintptr_t to = from + (last - row) * row_bytes;
        const std::uintptr_t start = from & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(start), to - start, MADV_POPULATE_WRITE);
        row = last;
    }
}

void RowCache::prepare(std::size_t rows, std::size_t width) {
    if (rows == 0) return;
    check_width(width);
    grow_slots(rows);
    grow_rows(rows);
    if (rows > 1) populate(count_, rows);
}

float* RowCache::reserve(std::uint32_t token, std::size_t width) {
    prepare(1, width);
    std::size_t i = home(token);
    while (slots_[i].row != empty_row) i = (i + 1) & mask_;
    pending_slot_ = i;
    return row_address(static_cast<std::uint32_t>(count_));
}

void RowCache::commit(std::uint32_t token) noexcept {
    slots_[pending_slot_] = Slot{token, static_cast<std::uint32_t>(count_)};
    ++count_;
}

std::size_t RowCache::memory_bytes() const noexcept {
    std::size_t rows = 0;
    if (!chunks_.empty()) rows = first_chunk_rows_ + (chunks_.size() - 1) * (std::size_t{1} << chunk_bits_);
    return slots_.capacity() * sizeof(Slot) + chunks_.capacity() * sizeof(chunks_[0]) + rows * width_ * sizeof(float);
}

}  // namespace corvanet
