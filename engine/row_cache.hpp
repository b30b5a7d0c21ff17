// engine/row_cache.hpp: decoded rows by token ID. An open-addressing hash
// table, randomly seeded per object, maps a token ID to a 32-bit row number;
// the rows themselves lie contiguously in fixed-size chunks. The index costs
// 8 bytes a slot, at least half of the slots in use, so the memory beyond the
// rows stays a few per cent even when the tokens are scattered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvanet {

class RowCache {
public:
    // Seeds the hashing; allocates nothing until the first row.
    RowCache() noexcept;
    RowCache(RowCache&&) noexcept = default;
    RowCache& operator=(RowCache&&) noexcept = default;

    // The row of token, or nullptr when it is not cached.
    const float* find(std::uint32_t token) const noexcept {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(token);; i = (i + 1) & mask_) {
            const Slot slot = slots_[i];
            if (slot.row == empty_row) return nullptr;
            if (slot.token == token) return row_address(slot.row);
        }
    }

    // Room for up to rows more rows of width floats, so that the next rows
    // reserve/commit pairs grow nothing: one reservation per call instead of
    // one growth step per new row. Throws std::bad_alloc.
    void prepare(std::size_t rows, std::size_t width);

    // Room for the row of width floats of a token that is not cached. The
    // row counts as cached only after commit(token), so a caller that fails
    // in between leaves the cache as it was. Throws std::bad_alloc, or
    // InternalFailure for a width of 0 or one unlike the rows before.
    float* reserve(std::uint32_t token, std::size_t width);
    void commit(std::uint32_t token) noexcept;

    std::size_t size() const noexcept { return count_; }
    // Bytes held: the chunks (used or not), the chunk list and the slots.
    std::size_t memory_bytes() const noexcept;

private:
    struct Slot {
        std::uint32_t token;
        std::uint32_t row;
    };
    static constexpr std::uint32_t empty_row = UINT32_MAX;

    std::size_t home(std::uint32_t token) const noexcept {
        // Multiply-shift hashing with a random odd multiplier.
        return static_cast<std::size_t>(((token ^ seed_) * multiplier_) >> shift_);
    }
    float* row_address(std::uint32_t row) const noexcept {
        return chunks_[row >> chunk_bits_].get() + static_cast<std::size_t>(row & chunk_mask_) * width_;
    }
    void check_width(std::size_t width);
    void grow_slots(std::size_t rows);
    void grow_rows(std::size_t rows);
    void populate(std::size_t first_row, std::size_t rows) const noexcept;

    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<float[]>> chunks_;
    std::uint64_t seed_;
    std::uint64_t multiplier_;
    unsigned shift_ = 64;
    std::size_t mask_ = 0;
    unsigned chunk_bits_ = 0;
    std::uint32_t chunk_mask_ = 0;
    std::size_t first_chunk_rows_ = 0;  // grows up to a full chunk
    std::size_t width_ = 0;
    std::size_t count_ = 0;
    std::size_t pending_slot_ = 0;
};

}  // namespace corvanet
