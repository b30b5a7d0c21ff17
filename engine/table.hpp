// engine/table.hpp: the one pooling path of both modules: Table, a read-only
// view of a loaded embedding tensor (element type, row width, whole rows,
// bytes) with the one rule for whether an ID has a row, and the pooling of
// token sequences from it into a caller's float buffer. Rows whose element
// type the processor widens in vectors are added straight from the stored
// bytes; the others come from a DecodedRows (a scratch decoder, or
// corvanet_py's row cache). Nothing here writes to the table, so any number
// of threads may pool from one table at once, each with its own output and
// DecodedRows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/data_type.hpp"
#include "engine/int_view.hpp"
#include "engine/load.hpp"
#include "engine/pool.hpp"

namespace corvanet {

__extension__ typedef unsigned __int128 u128;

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
    // width × the element width, in 128 bits: a width from the file may
    // make it larger than any buffer.
    u128 row_bytes() const noexcept { return u128{width_} * element_width(dtype_); }

    bool has_row(i128 id) const noexcept {
        if (id < 0 || id > i128{UINT32_MAX}) return false;
        return width_ == 0 || static_cast<std::uint64_t>(id) < rows_;
    }
    // The stored row of a valid ID.
    const std::byte* row(std::uint32_t id) const noexcept { return bytes_.data() + std::size_t{id} * row_bytes_; }

    // The format in which pooling adds this table's rows straight from the
    // stored bytes, or nullopt when they are decoded first: binary32 always,
    // binary16 and bfloat16 where the processor widens them in vectors,
    // which reads a stored row as fast as a decoded copy of it.
    std::optional<pool::RowFormat> in_place_format() const noexcept { return in_place_; }

private:
    DataType dtype_;
    std::uint64_t width_;
    std::uint64_t rows_;
    std::size_t row_bytes_;  // meaningful only when rows_ > 0 or width_ == 0
    std::span<const std::byte> bytes_;
    std::optional<pool::RowFormat> in_place_;
};

// Where the decoded rows of a table whose rows are not added in place come
// from. row() is called once for each ID read, in order; its row must stay
// in place until the slots() rows after it have been asked for.
class DecodedRows {
public:
    // The binary32 row of a valid id, decoded into slot (below slots()) or
    // found elsewhere.
    virtual const float* row(std::uint32_t id, std::size_t slot) = 0;
    // How many rows may be asked for before the first is added.
    virtual std::size_t slots() const noexcept = 0;
    // Whether row(id) will read the stored bytes, which are then fetched
    // ahead.
    virtual bool reads_stored(std::uint32_t id) const noexcept = 0;

protected:
    ~DecodedRows() = default;
};

// Decodes rows into scratch of its own for each use (corvanet_batch keeps
// no decoded rows). Throws std::bad_alloc when the scratch cannot be had.
class ScratchRows final : public DecodedRows {
public:
    // Rows decoded up to columns elements (at most the table's width; the
    // whole row by default).
    explicit ScratchRows(const Table& table);
    ScratchRows(const Table& table, std::size_t columns);
    const float* row(std::uint32_t id, std::size_t slot) override;
    std::size_t slots() const noexcept override { return slots_; }
    bool reads_stored(std::uint32_t) const noexcept override { return true; }

private:
    const Table& table_;
    std::size_t columns_;
    std::size_t slots_;
    std::unique_ptr<float[]> scratch_;
};

// The first element of ids[first, last) that is not a valid ID of table
// (negative, 2^32 or more, or without a row), and the value read there, which
// is what any report must name: another thread may change the element since.
struct InvalidId {
    std::size_t index;
    i128 value;
};
std::optional<InvalidId> find_invalid_id(const Table& table, const IntView& ids, std::size_t first,
                                         std::size_t last) noexcept;

// Adds the first columns elements of the rows of ids[first, last) to out
// (columns floats; columns at most the table's width), each row in order.
// A column's sum does not depend on the others, so its bits are those of
// the full pooling, and only the columns' bytes are read. decoded serves
// tables whose rows are not added in place (it may be null for the others).
// Every ID is checked as it is read, once, so a buffer changed by another
// thread since it was checked cannot lead out of the table. Returns last,
// or the position of the first ID without a row, with out then
// unspecified. Rows up to ids.size may be prefetched, so consecutive
// sequences stream well.
std::size_t add_sequence(const Table& table, const IntView& ids, std::size_t first, std::size_t last, float* out,
                         DecodedRows* decoded, std::size_t columns);
// Every column. Inline, so that the loop above is the only add_sequence
// the object code holds (a test reads its prefetches from the disassembly).
inline std::size_t add_sequence(const Table& table, const IntView& ids, std::size_t first, std::size_t last,
                                float* out, DecodedRows* decoded) {
    return add_sequence(table, ids, first, last, out, decoded, static_cast<std::size_t>(table.width()));
}

// Pools sequence i, ids[offsets[i], offsets[i + 1]), into out + i * columns
// for every i < offsets.size() - 1: +0.0s, add_sequence, then pool::finish
// (several sequences at once, pool::finish_rows); normalisation scales the
// cut vector to unit length, and before it the sums and means hold the bits
// of the first columns of the full pooling. The caller has checked that
// offsets are non-decreasing and end at most at ids.size. Returns the index
// of the first sequence that could not be pooled (an ID changed into one
// without a row), or the number of sequences.
std::size_t pool_sequences(const Table& table, const IntView& ids, std::span<const std::uint64_t> offsets,
                           bool normalize, float* out, DecodedRows* decoded, std::size_t columns);
// Every column, sequence i into out + i * width.
inline std::size_t pool_sequences(const Table& table, const IntView& ids, std::span<const std::uint64_t> offsets,
                                  bool normalize, float* out, DecodedRows* decoded) {
    return pool_sequences(table, ids, offsets, normalize, out, decoded, static_cast<std::size_t>(table.width()));
}

}  // namespace corvanet
