// engine/static_embedding.cpp: creating the model object, and pooling token
// rows into one embedding through the table's pooling loop, with the row
// cache serving the element types that are not added in place.
#include "engine/static_embedding.hpp"

#include <cstdint>
#include <new>
#include <string>

#include "engine/decode.hpp"
#include "engine/internal_failure.hpp"
#include "engine/memory.hpp"
#include "engine/pool.hpp"
#include "engine/table.hpp"
#include "engine/weights_file.hpp"

namespace corvanet {

namespace {

std::string decimal(u128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// The internal failure for a token without a row, which names the row's
// byte range. Computed in 128 bits: a token (below 2^32) times a row byte
// length (below 2^67) cannot wrap, so an oversized claim in the file is
// reported with its true numbers instead of a wrapped one.
[[noreturn]] void throw_no_row(const Table& table, std::uint32_t token) {
    const u128 length = table.bytes().size();
    const u128 start = table.row_bytes() * token;
    const u128 end = start + table.row_bytes();
    if (start > length) {
        throw InternalFailure("range start index " + decimal(start) + " out of range for slice of length " +
                              decimal(length));
    }
    throw InternalFailure("range end index " + decimal(end) + " out of range for slice of length " +
                          decimal(length));
}

// A result larger than this process can get is refused before anything is
// built: with overcommitted memory the allocation itself would succeed and
// the process would be killed while the caller fills it.
void check_result_fits(std::uint64_t width, const EmbedOptions& options) {
    const u128 per_element = sizeof(float) + u128{options.caller_bytes_per_element};
    const u128 total = u128{width} * per_element;
    if (total > UINT64_MAX || !memory_allows(static_cast<std::uint64_t>(total))) throw std::bad_alloc();
}

// Forgets the rows a call staged and did not write, on every way out.
class StagedRows {
public:
    explicit StagedRows(RowCache& cache) noexcept : cache_(cache) {}
    StagedRows(const StagedRows&) = delete;
    StagedRows& operator=(const StagedRows&) = delete;
    ~StagedRows() { cache_.discard(); }

private:
    RowCache& cache_;
};

// Stages the distinct new rows of tokens, from the first that is not cached
// up to the first without a row (a token repeated costs nothing more), and
// makes room for exactly those. A warm call only looks its rows up.
void stage_new_rows(RowCache& cache, const Table& table, std::span<const std::uint32_t> tokens) {
    const std::size_t n = static_cast<std::size_t>(table.width());
    std::size_t k = 0;
    while (k < tokens.size() && cache.find(tokens[k]) != nullptr) ++k;
    if (k == tokens.size()) return;
    for (; k < tokens.size() && table.has_row(tokens[k]); ++k) cache.stage(tokens[k], n);
    cache.prepare();
}

// Rows from the row cache: a token's row is decoded and cached where the
// pooling loop first meets it, which is the order they were staged in.
// Cached rows never move during a call, so any number may be pending.
class CachedRows final : public DecodedRows {
public:
    CachedRows(RowCache& cache, const Table& table) noexcept : cache_(cache), table_(table) {}

    const float* row(std::uint32_t id, std::size_t) override {
        if (const float* row = cache_.find(id)) return row;
        const std::size_t n = static_cast<std::size_t>(table_.width());
        float* row = cache_.next_row();
        // Every row is whole elements, so decode_row cannot fail here.
        if (!decode_row(table_.dtype(), {table_.row(id), n * element_width(table_.dtype())}, {row, n})) {
            throw InternalFailure("a row of partial elements");
        }
        cache_.commit();
        return row;
    }
    std::size_t slots() const noexcept override { return SIZE_MAX; }
    bool reads_stored(std::uint32_t id) const noexcept override {
        return cache_.staged() != 0 && cache_.find(id) == nullptr;
    }

private:
    RowCache& cache_;
    const Table& table_;
};

}  // namespace

std::expected<StaticEmbedding, InvalidModelOrPathError> StaticEmbedding::from_dir(std::string model_dir,
                                                                                 bool normalize) {
    if (auto found = find_weights_file(model_dir); !found) return std::unexpected(std::move(found.error()));
    return StaticEmbedding(std::move(model_dir), normalize);
}

std::expected<std::vector<float>, EmbedError> StaticEmbedding::embed_tokens(
    std::span<const std::uint32_t> tokens, const EmbedOptions& options) {
    if (!tensor_) {
        auto loaded = load_safetensors_file(weights_path(model_dir_));
        if (!loaded) return std::unexpected(EmbedError(std::move(loaded.error())));
        tensor_.emplace(std::move(*loaded));
    }
    const Table table = Table::of(*tensor_);

    // The width comes from the file and is not tied to the tensor's length:
    // the first row is checked before any buffer of that width exists.
    if (!tokens.empty() && !table.has_row(tokens[0])) throw_no_row(table, tokens[0]);
    check_result_fits(table.width(), options);

    std::vector<float> acc(static_cast<std::size_t>(table.width()), 0.0f);
    const std::size_t n = acc.size();
    const IntView ids = int_view_of(tokens.data(), tokens.size());
    std::size_t end;
    if (n == 0 || table.in_place_format()) {
        // Rows added straight from the tensor bytes never enter the cache;
        // nor do rows of width 0.
        end = add_sequence(table, ids, 0, tokens.size(), acc.data(), nullptr);
    } else {
        StagedRows staged(cache_);
        stage_new_rows(cache_, table, tokens);
        CachedRows rows(cache_, table);
        end = add_sequence(table, ids, 0, tokens.size(), acc.data(), &rows);
    }
    // The first token without a row ends the call; the rows cached before
    // it stay.
    if (end != tokens.size()) throw_no_row(table, tokens[end]);

    pool::finish(acc.data(), n, tokens.size(), normalize_);
    return acc;
}

}  // namespace corvanet
