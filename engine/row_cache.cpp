// engine/row_cache.cpp: chunked row storage and the paged token index.
#include "row_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace corvanet {

namespace {
// Chunks start small, so a model used for a handful of tokens stays small,
// and double up to about a mebibyte, so the unused tail stays a small share.
constexpr std::size_t first_chunk_rows = 16;
constexpr std::size_t max_chunk_bytes = std::size_t{1} << 20;
}  // namespace

float* RowCache::reserve(std::uint32_t token, std::size_t width) {
    if (width == 0 || (width_ != 0 && width != width_)) throw std::bad_alloc();
    width_ = width;
    const std::size_t page = token >> page_bits;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (!pages_[page]) pages_[page] = std::make_unique<const float*[]>(page_size);
    if (chunks_.empty() || used_in_last_ == chunks_.back().capacity) {
        const std::size_t max_rows = std::max<std::size_t>(1, max_chunk_bytes / (width * sizeof(float)));
        const std::size_t previous = chunks_.empty() ? 0 : chunks_.back().capacity;
        const std::size_t rows = std::min(max_rows, std::max(first_chunk_rows, previous * 2));
        if (width > SIZE_MAX / sizeof(float) / rows) throw std::bad_alloc();
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(Chunk{std::unique_ptr<float[]>(new float[rows * width]), rows});
        used_in_last_ = 0;
    }
    pending_ = chunks_.back().rows.get() + used_in_last_ * width;
    return pending_;
}

void RowCache::commit(std::uint32_t token) noexcept {
    pages_[token >> page_bits][token & page_mask] = pending_;
    pending_ = nullptr;
    ++used_in_last_;
    ++count_;
}

std::size_t RowCache::memory_bytes() const noexcept {
    std::size_t bytes = pages_.capacity() * sizeof(pages_[0]) + chunks_.capacity() * sizeof(Chunk);
    for (const auto& page : pages_) {
        if (page) bytes += page_size * sizeof(const float*);
    }
    for (const auto& chunk : chunks_) bytes += chunk.capacity * width_ * sizeof(float);
    return bytes;
}

}  // namespace corvanet
