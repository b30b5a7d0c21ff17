// engine/table.cpp: the read-only table view and the pooling loop over it.
#include "engine/table.hpp"

#include <algorithm>
#include <new>

#include "engine/buffer.hpp"
#include "engine/decode.hpp"
#include "engine/memory.hpp"

namespace corvanet {

namespace {

// Rows resolved (ID checked, row found) per step, then added together by
// pool::add_rows: enough rows for their loads to overlap, few enough that
// they stay in the first-level cache while every block of columns passes.
constexpr std::size_t rows_per_step = 16;

// Fetching rows one step ahead lets rows of a table far larger than the
// caches arrive while the step before is summed. Only a hint: no result
// depends on it, and an ID without a row is skipped.
constexpr std::size_t prefetch_distance = rows_per_step;

// An asm statement, not __builtin_prefetch: GCC 12's modref analysis finds
// a function made only of prefetch builtins free of side effects and deletes
// its calls, and the loop loses its prefetch without a word. A volatile asm
// is kept where it is written.
inline void prefetch_line(const std::byte* address) noexcept {
    asm volatile("prefetcht0 %0" : : "m"(*address));
}

void prefetch_row(const std::byte* row, std::size_t row_bytes) noexcept {
    for (std::size_t offset = 0; offset < row_bytes; offset += cache_line_bytes) prefetch_line(row + offset);
}

std::optional<pool::RowFormat> in_place_format_of(DataType dtype) noexcept {
    std::optional<pool::RowFormat> format;
    if (dtype == DataType::F32) format = pool::RowFormat::F32;
    if (dtype == DataType::F16) format = pool::RowFormat::F16;
    if (dtype == DataType::BF16) format = pool::RowFormat::BF16;
    if (format && !pool::widens_in_vectors(*format)) format.reset();
    return format;
}

// Scratch rows for other element types: up to a step's worth, within 256
// KiB, at least one.
constexpr std::size_t scratch_bytes = std::size_t{256} << 10;

}  // namespace

Table Table::of(const LoadedTensor& tensor) noexcept {
    return Table(tensor.details.dtype, tensor.details.shape[1], tensor.details.shape[0], tensor.bytes.bytes());
}

Table::Table(DataType dtype, std::uint64_t width, std::uint64_t shape_rows, std::span<const std::byte> bytes) noexcept
    : dtype_(dtype), width_(width), rows_(0), row_bytes_(0), bytes_(bytes), in_place_(in_place_format_of(dtype)) {
    const u128 row_bytes = u128{width} * element_width(dtype);
    if (width == 0) {
        rows_ = shape_rows;
    } else if (row_bytes <= bytes.size()) {
        row_bytes_ = static_cast<std::size_t>(row_bytes);
        rows_ = bytes.size() / row_bytes_;
    }
}

ScratchRows::ScratchRows(const Table& table) : ScratchRows(table, static_cast<std::size_t>(table.width())) {}

ScratchRows::ScratchRows(const Table& table, std::size_t columns)
    : table_(table), columns_(std::min(columns, static_cast<std::size_t>(table.width()))), slots_(1) {
    const std::size_t width = columns_;
    if (width == 0 || table.rows() == 0) return;
    // A row lies within the tensor bytes, so width does too; its decoded
    // form may still be 4 times their size (I8, U8, BOOL).
    const std::size_t row_floats_bytes = width * sizeof(float);
    slots_ = std::clamp<std::size_t>(scratch_bytes / row_floats_bytes, 1, rows_per_step);
    if (!memory_allows(std::uint64_t{slots_} * row_floats_bytes)) throw std::bad_alloc();
    scratch_.reset(new float[slots_ * width]);
}

const float* ScratchRows::row(std::uint32_t id, std::size_t slot) {
    const std::size_t width = columns_;
    float* out = scratch_.get() + slot * width;
    // Whole rows only, so the one failure decode_row knows (a short final
    // element) cannot arise.
    (void)decode_row(table_.dtype(), {table_.row(id), width * element_width(table_.dtype())}, {out, width});
    return out;
}

std::optional<InvalidId> find_invalid_id(const Table& table, const IntView& ids, std::size_t first,
                                         std::size_t last) noexcept {
    for (std::size_t k = first; k < last; ++k) {
        // Read once: the value checked is the value reported.
        const i128 id = ids.at(k);
        if (!table.has_row(id)) return InvalidId{k, id};
    }
    return std::nullopt;
}

std::size_t add_sequence(const Table& table, const IntView& ids, std::size_t first, std::size_t last, float* out,
                         DecodedRows* decoded, std::size_t columns) {
    const std::size_t n = std::min(columns, static_cast<std::size_t>(table.width()));
    if (n == 0) {
        for (std::size_t k = first; k < last; ++k) {
            if (!table.has_row(ids.at(k))) return k;
        }
        return last;
    }
    const std::optional<pool::RowFormat> in_place = table.in_place_format();
    // Only the columns' bytes are fetched ahead.
    const std::size_t row_bytes = n * element_width(table.dtype());
    const std::size_t step = in_place || decoded == nullptr ? rows_per_step : std::min(rows_per_step, decoded->slots());
    const std::byte* rows[rows_per_step];
    for (std::size_t k = first; k < last;) {
        const std::size_t count = std::min(step, last - k);
        for (std::size_t j = 0; j < count; ++j, ++k) {
            if (k + prefetch_distance < ids.size) {
                const i128 ahead = ids.at(k + prefetch_distance);
                if (table.has_row(ahead)) {
                    const auto id = static_cast<std::uint32_t>(ahead);
                    if (in_place || decoded->reads_stored(id)) prefetch_row(table.row(id), row_bytes);
                }
            }
            // Read once: the value checked is the value used.
            const i128 id = ids.at(k);
            if (!table.has_row(id)) return k;
            const auto token = static_cast<std::uint32_t>(id);
            rows[j] = in_place ? table.row(token) : reinterpret_cast<const std::byte*>(decoded->row(token, j));
        }
        pool::add_rows(out, rows, count, n, in_place.value_or(pool::RowFormat::F32));
    }
    return last;
}

std::size_t pool_sequences(const Table& table, const IntView& ids, std::span<const std::uint64_t> offsets,
                           bool normalize, float* out, DecodedRows* decoded, std::size_t columns) {
    if (offsets.empty()) return 0;
    const std::size_t n = std::min(columns, static_cast<std::size_t>(table.width()));
    const std::size_t count = offsets.size() - 1;
    float* rows[pool::finish_group];
    std::size_t counts[pool::finish_group];
    for (std::size_t group = 0; group < count; group += pool::finish_group) {
        const std::size_t m = std::min(pool::finish_group, count - group);
        for (std::size_t s = 0; s < m; ++s) {
            const std::size_t i = group + s;
            const auto first = static_cast<std::size_t>(offsets[i]);
            const auto last = static_cast<std::size_t>(offsets[i + 1]);
            rows[s] = out + i * n;
            counts[s] = last - first;
            std::fill(rows[s], rows[s] + n, 0.0f);
            if (add_sequence(table, ids, first, last, rows[s], decoded, n) != last) return i;
        }
        pool::finish_rows(rows, counts, m, n, normalize);
    }
    return count;
}

}  // namespace corvanet
