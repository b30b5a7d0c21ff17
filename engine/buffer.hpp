// engine/buffer.hpp: an owned byte buffer that can expose a window of
// itself, so a file image can be kept and handed on as the tensor's bytes
// without a second copy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace corvanet {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    // Uninitialised storage for size bytes, aligned to 64; nullopt when the
    // memory cannot be had. Large buffers are advised for huge pages, which
    // makes filling them several times faster.
    static std::optional<ByteBuffer> allocate(std::size_t size) noexcept;

    // The whole allocation, for filling.
    std::byte* storage() noexcept { return base_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // The window that the owner exposes: the whole allocation unless
    // narrowed.
    std::span<const std::byte> bytes() const noexcept { return {base_ + offset_, size_}; }
    std::size_t size() const noexcept { return size_; }

    // Expose only [offset, offset + length) of the allocation; the caller has
    // checked that it lies within.
    void narrow(std::size_t offset, std::size_t length) noexcept {
        offset_ = offset;
        size_ = length;
    }

private:
    void release() noexcept;
    std::byte* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace corvanet
