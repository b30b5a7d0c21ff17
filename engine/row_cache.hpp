// engine/row_cache.hpp: decoded rows by token ID. A direct-address table
// (token ID -> row) in pages allocated on first touch, with the rows
// themselves stored contiguously in chunks, so a lookup is two loads and the
// memory beyond the rows is a pointer per token of a touched page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvanet {

class RowCache {
public:
    RowCache() noexcept = default;
    RowCache(RowCache&&) noexcept = default;
    RowCache& operator=(RowCache&&) noexcept = default;

    // The row of token, or nullptr when it is not cached.
    const float* find(std::uint32_t token) const noexcept {
        const std::size_t page = token >> page_bits;
        if (page >= pages_.size() || !pages_[page]) return nullptr;
        return pages_[page][token & page_mask];
    }

    // Room for the row of width floats of a token that is not cached. The
    // row counts as cached only after commit(token), so a caller that fails
    // in between leaves the cache as it was. Throws std::bad_alloc.
    float* reserve(std::uint32_t token, std::size_t width);
    void commit(std::uint32_t token) noexcept;

    std::size_t size() const noexcept { return count_; }
    // Bytes held: the rows, their chunks' unused tails and the page table.
    std::size_t memory_bytes() const noexcept;

private:
    // Small pages: a first call with scattered new tokens touches one page
    // per token, and each new page is zeroed.
    static constexpr unsigned page_bits = 6;
    static constexpr std::size_t page_size = std::size_t{1} << page_bits;
    static constexpr std::uint32_t page_mask = page_size - 1;

    struct Chunk {
        std::unique_ptr<float[]> rows;
        std::size_t capacity = 0;  // rows
    };

    std::vector<std::unique_ptr<const float*[]>> pages_;
    std::vector<Chunk> chunks_;
    std::size_t used_in_last_ = 0;  // rows used in chunks_.back()
    std::size_t width_ = 0;
    std::size_t count_ = 0;
    float* pending_ = nullptr;
};

}  // namespace corvanet
