// engine/table.cpp: the read-only table view and lock-free pooling from it.
#include "engine/table.hpp"

#include "engine/decode.hpp"
#include "engine/pool.hpp"

namespace corvanet {

namespace {

__extension__ typedef unsigned __int128 u128;

// Fetching a row some tokens ahead lets rows of a table far larger than
// the caches arrive while earlier ones are summed. Only a hint: no result
// depends on it, and an ID without a row is skipped.
constexpr std::size_t prefetch_distance = 8;

void prefetch_ahead(const Table& table, const IntView& ids, std::size_t k, std::size_t row_bytes) noexcept {
    if (k >= ids.size) return;
    const i128 id = ids.at(k);
    if (!table.has_row(id)) return;
    const std::byte* row = table.row(static_cast<std::uint32_t>(id));
    for (std::size_t offset = 0; offset < row_bytes; offset += 64) __builtin_prefetch(row + offset);
}

}  // namespace

Table Table::of(const LoadedTensor& tensor) noexcept {
    return Table(tensor.details.dtype, tensor.details.shape[1], tensor.details.shape[0], tensor.bytes.bytes());
}

Table::Table(DataType dtype, std::uint64_t width, std::uint64_t shape_rows, std::span<const std::byte> bytes) noexcept
    : dtype_(dtype), width_(width), rows_(0), row_bytes_(0), bytes_(bytes) {
    const u128 row_bytes = u128{width} * element_width(dtype);
    if (width == 0) {
        rows_ = shape_rows;
    } else if (row_bytes <= bytes.size()) {
        row_bytes_ = static_cast<std::size_t>(row_bytes);
        rows_ = bytes.size() / row_bytes_;
    }
}

std::size_t find_invalid_id(const Table& table, const IntView& ids) noexcept {
    for (std::size_t k = 0; k < ids.size; ++k) {
        if (!table.has_row(ids.at(k))) return k;
    }
    return ids.size;
}

bool pool_sequence(const Table& table, const IntView& ids, std::size_t first, std::size_t last, bool normalize,
                   float* out, float* scratch) noexcept {
    const std::size_t n = static_cast<std::size_t>(table.width());
    const std::size_t row_bytes = n * element_width(table.dtype());
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
    for (std::size_t k = first; k < last; ++k) {
        // Read once: the value checked is the value used.
        const i128 id = ids.at(k);
        if (!table.has_row(id)) return false;
        if (n == 0) continue;
        prefetch_ahead(table, ids, k + prefetch_distance, row_bytes);
        const std::byte* stored = table.row(static_cast<std::uint32_t>(id));
        if (table.dtype() == DataType::F32) {
            // Stored binary32 is its own decoded form on this little-endian
            // target: rows are added in place.
            pool::add_row_bytes(out, stored, n);
        } else if (table.dtype() == DataType::F16) {
            pool::add_row_f16(out, stored, n);
        } else {
            // Whole rows only, so the one failure decode_row knows (a short
            // final element) cannot arise.
            (void)decode_row(table.dtype(), {stored, row_bytes}, {scratch, n});
            pool::add_row(out, scratch, n);
        }
    }
    pool::finish(out, n, last - first, normalize);
    return true;
}

std::size_t pool_sequences(const Table& table, const IntView& ids, std::span<const std::uint64_t> offsets,
                           bool normalize, float* out, float* scratch) noexcept {
    if (offsets.empty()) return 0;
    const std::size_t n = static_cast<std::size_t>(table.width());
    const std::size_t count = offsets.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (!pool_sequence(table, ids, static_cast<std::size_t>(offsets[i]), static_cast<std::size_t>(offsets[i + 1]),
                           normalize, out + i * n, scratch)) {
            return i;
        }
    }
    return count;
}

}  // namespace corvanet
