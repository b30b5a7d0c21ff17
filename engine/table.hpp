// engine/table.hpp: Table, a read-only view of a loaded embedding tensor
// (element type, row width, whole rows, bytes), and the pooling of token
// sequences from it into a caller's float buffer. Nothing here writes to the
// table or keeps state, so any number of threads may pool from one table at
// once, each with its own output and scratch row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/data_type.hpp"
#include "engine/int_view.hpp"
#include "engine/load.hpp"

namespace corvanet {

class Table {
public:
    // A view of tensor's bytes; valid while tensor lives and is not moved.
    static Table of(const LoadedTensor& tensor) noexcept;
    Table(DataType dtype, std::uint64_t width, std::uint64_t shape_rows, std::span<const std::byte> bytes) noexcept;

    DataType dtype() const noexcept { return dtype_; }
    std::uint64_t width() const noexcept { return width_; }
    // The number of whole rows in the bytes, which may differ from the
    // header's shape: an ID is valid exactly when its row lies inside the
    // bytes. With width 0 every row is empty and every ID below 2^32 valid;
    // rows() then reports the header's count.
    std::uint64_t rows() const noexcept { return rows_; }
    std::span<const std::byte> bytes() const noexcept { return bytes_; }

    bool has_row(i128 id) const noexcept {
        if (id < 0 || id > i128{UINT32_MAX}) return false;
        return width_ == 0 || static_cast<std::uint64_t>(id) < rows_;
    }
    // The stored row of a valid ID.
    const std::byte* row(std::uint32_t id) const noexcept { return bytes_.data() + std::size_t{id} * row_bytes_; }

private:
    DataType dtype_;
    std::uint64_t width_;
    std::uint64_t rows_;
    std::size_t row_bytes_;  // meaningful only when rows_ > 0 or width_ == 0
    std::span<const std::byte> bytes_;
};

// The index of the first element of ids that is not a valid ID of table
// (negative, 2^32 or more, or without a row), or ids.size when all are.
std::size_t find_invalid_id(const Table& table, const IntView& ids) noexcept;

// Pools ids[first, last) into out (width floats): +0.0s, each row added in
// order, then pool::finish. F32 and F16 rows are added straight from the
// stored bytes; rows of the other types are decoded into scratch (width
// floats) first. Every ID is checked again as it is read, so
// a buffer changed by another thread since it was checked cannot lead out of
// the table: the result is then false and out unspecified. Rows up to
// ids.size may be prefetched, so consecutive sequences stream well.
bool pool_sequence(const Table& table, const IntView& ids, std::size_t first, std::size_t last,
                   bool normalize, float* out, float* scratch) noexcept;

// Pools sequence i, ids[offsets[i], offsets[i + 1]), into out + i * width
// for every i < offsets.size() - 1. The caller has checked that offsets
// are non-decreasing and end at most at ids.size. Returns the index of the
// first sequence that could not be pooled (an ID changed into one without a
// row), or the number of sequences.
std::size_t pool_sequences(const Table& table, const IntView& ids, std::span<const std::uint64_t> offsets,
                           bool normalize, float* out, float* scratch) noexcept;

}  // namespace corvanet
