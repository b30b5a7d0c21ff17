// engine/row_cache.hpp: decoded rows by token ID. An open-addressing hash
// table, randomly seeded per object, maps a token ID to a 32-bit row number;
// the rows themselves lie contiguously in fixed-size chunks. The index costs
// 8 bytes a slot, at least half of the slots in use, so the memory beyond the
// rows stays a few per cent even when the tokens are scattered.
//
// A call adds rows in two steps, so that the storage it takes follows the
// distinct tokens it brings, not its length: stage() records each new token
// (a repeat is recorded once) and numbers its row in the order first seen;
// prepare() then makes room for exactly the staged rows, and each is
// written in that order through next_row() and commit(). Until committed, a
// staged row is not found; discard() forgets the staged rows not committed.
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

    // The row of token, or nullptr when it is not cached (a staged row not
    // yet committed is not cached).
    const float* find(std::uint32_t token) const noexcept {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(token);; i = (i + 1) & mask_) {
            const Slot slot = slots_[i];
            if (slot.row == empty_row) return nullptr;
            if (slot.token == token) return slot.row < count_ ? row_address(slot.row) : nullptr;
        }
    }

    // Records token, of a row of width floats, as a row of this call unless
    // it is cached or staged already. Growing the index is judged first,
    // together with the rows staged so far, against the memory the process
    // can obtain. Throws std::bad_alloc, or InternalFailure for a width of 0
    // or one unlike the rows before.
    void stage(std::uint32_t token, std::size_t width);
    std::size_t staged() const noexcept { return staged_; }

    // Room for the staged rows, judged against the memory the process can
    // obtain before any of it is made. Throws std::bad_alloc.
    void prepare();

    // The storage of the next staged row, in the order staged; it counts as
    // cached after commit().
    float* next_row() const noexcept { return row_address(static_cast<std::uint32_t>(count_)); }
    void commit() noexcept {
        ++count_;
        --staged_;
    }

    // Forgets the staged rows not committed; the cached rows stay.
    void discard() noexcept;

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
    std::size_t row_capacity() const noexcept;
    void check_width(std::size_t width);
    void grow_slots(std::size_t entries);
    void place(Slot slot) noexcept;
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
    std::size_t count_ = 0;   // rows cached: row numbers below count_
    std::size_t staged_ = 0;  // rows staged: the next row numbers after them
};

}  // namespace corvanet
