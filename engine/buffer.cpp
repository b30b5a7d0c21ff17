// engine/buffer.cpp: allocation of owned byte buffers.
#include "engine/buffer.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace corvanet {

namespace {
// Below this a plain aligned allocation is cheaper than a mapping.
constexpr std::size_t map_threshold = std::size_t{1} << 21;
}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer::~ByteBuffer() {
    if (base_ == nullptr) return;
    if (mapped_) {
        ::munmap(base_, size_);
    } else {
        ::operator delete(base_, std::align_val_t{cache_line_bytes});
    }
}

std::optional<ByteBuffer> ByteBuffer::allocate(std::size_t size) noexcept {
    ByteBuffer buffer;
    if (size == 0) return buffer;
    if (size >= map_threshold) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return std::nullopt;
        // Filling fresh memory is bound by page faults; huge pages cut them
        // by a factor of 512. Only advice: failure changes nothing.
        ::madvise(p, size, MADV_HUGEPAGE);
        buffer.base_ = static_cast<std::byte*>(p);
        buffer.mapped_ = true;
    } else {
        // Exactly size bytes, so a sanitizer sees a read past the end.
        void* p = ::operator new(size, std::align_val_t{cache_line_bytes}, std::nothrow);
        if (p == nullptr) return std::nullopt;
        buffer.base_ = static_cast<std::byte*>(p);
    }
    buffer.size_ = size;
    return buffer;
}

}  // namespace corvanet
