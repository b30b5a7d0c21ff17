// engine/int_view.hpp: IntView, a read-only view of integers stored in
// someone else's memory (a caller's buffer): any width and signedness, any
// stride, read one at a time without copying the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvanet {

__extension__ typedef __int128 i128;

enum class IntKind : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64 };

constexpr std::size_t int_kind_width(IntKind kind) noexcept {
    switch (kind) {
        case IntKind::I8:
        case IntKind::U8: return 1;
        case IntKind::I16:
        case IntKind::U16: return 2;
        case IntKind::I32:
        case IntKind::U32: return 4;
        case IntKind::I64:
        case IntKind::U64: return 8;
    }
    return 0;
}

struct IntView {
    const std::byte* base = nullptr;  // element 0
    std::size_t size = 0;
    std::ptrdiff_t stride = 0;  // bytes from one element to the next; may be 0 or negative
    IntKind kind = IntKind::U32;

    // Element k (k < size) as an exact value, whatever its type. The memory
    // may be changed by another thread meanwhile: each element is read once
    // into a local, so a caller that checks the returned value has checked
    // what it uses.
    i128 at(std::size_t k) const noexcept {
        const std::byte* p = base + static_cast<std::ptrdiff_t>(k) * stride;
        switch (kind) {
            case IntKind::I8: return load<std::int8_t>(p);
            case IntKind::U8: return load<std::uint8_t>(p);
            case IntKind::I16: return load<std::int16_t>(p);
            case IntKind::U16: return load<std::uint16_t>(p);
            case IntKind::I32: return load<std::int32_t>(p);
            case IntKind::U32: return load<std::uint32_t>(p);
            case IntKind::I64: return load<std::int64_t>(p);
            case IntKind::U64: return load<std::uint64_t>(p);
        }
        return -1;
    }

private:
    // Native byte order: the buffers come from this process.
    template <class T>
    static T load(const std::byte* p) noexcept {
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
};

// A contiguous array of 32-bit IDs seen as an IntView.
inline IntView int_view_of(const std::uint32_t* ids, std::size_t count) noexcept {
    return {reinterpret_cast<const std::byte*>(ids), count, sizeof(std::uint32_t), IntKind::U32};
}

}  // namespace corvanet
