// engine/buffer.hpp: an owned, uninitialised byte buffer of exact size, for
// the tensor's bytes as they are read from the weights file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace corvanet {

// Rows are laid out and prefetched in units of this many bytes.
inline constexpr std::size_t cache_line_bytes = 64;

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    // Uninitialised storage for size bytes, aligned to a cache line; nullopt
    // when the memory cannot be had. Large buffers are advised for huge
    // pages, which makes filling them several times faster.
    static std::optional<ByteBuffer> allocate(std::size_t size) noexcept;

    // For filling.
    std::byte* storage() noexcept { return base_; }
    std::span<const std::byte> bytes() const noexcept { return {base_, size_}; }
    std::size_t size() const noexcept { return size_; }

private:
    std::byte* base_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace corvanet
