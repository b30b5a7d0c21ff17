// python/common/inputs.cpp: buffer views and conversions for corvanet_batch and
// corvanet_text: integer formats, offsets, the output buffer, nested sequences, and the
// messages of their faults.
#include "python/common/inputs.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "python/common/args.hpp"
#include "python/common/guard.hpp"
#include "python/common/memory.hpp"
#include "engine/memory.hpp"
#include "python/common/ref.hpp"
#include "python/common/token_ids.hpp"
#include "python/common/released.hpp"

namespace corvanet::py {

namespace {

// Digits written from the back of a local buffer: no string is built from
// pieces, which also keeps g++ 12's -Wrestrict false positive away.
std::string decimal(i128 value) {
    char digits[48];
    char* p = digits + sizeof digits;
    const bool negative = value < 0;
    u128 magnitude = negative ? static_cast<u128>(-(value + 1)) + 1 : static_cast<u128>(value);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return std::string(p, digits + sizeof digits);
}

// ---- integer formats ----------------------------------------------------

// The struct-module format of one integer element: an optional byte-order
// prefix ('@', '=' or '<': this little-endian target stores all three the
// same way), then one code, which gives the signedness. The width is the
// buffer's itemsize, which must be one the code can have: 'l' is 8 bytes
// natively but 4 in the standard sizes, and exporters differ in which they
// mean (ctypes writes "<l" for its 8-byte c_long).
std::optional<IntKind> int_kind_of(const Py_buffer& view) noexcept {
    std::string_view format = view.format == nullptr ? "B" : view.format;
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    if (format.size() != 1) return std::nullopt;
    const char code = format[0];
    const std::size_t width = static_cast<std::size_t>(view.itemsize);
    std::size_t widths[2] = {0, 0};
    switch (code) {
        case 'b': case 'B': widths[0] = 1; break;
        case 'h': case 'H': widths[0] = 2; break;
        case 'i': case 'I': widths[0] = 4; break;
        case 'l': case 'L': widths[0] = 4; widths[1] = 8; break;
        case 'q': case 'Q': case 'n': case 'N': widths[0] = 8; break;
        default: return std::nullopt;
    }
    if (width != widths[0] && width != widths[1]) return std::nullopt;
    const bool is_signed = code == 'b' || code == 'h' || code == 'i' || code == 'l' || code == 'q' || code == 'n';
    switch (width) {
        case 1: return is_signed ? IntKind::I8 : IntKind::U8;
        case 2: return is_signed ? IntKind::I16 : IntKind::U16;
        case 4: return is_signed ? IntKind::I32 : IntKind::U32;
        default: return is_signed ? IntKind::I64 : IntKind::U64;
    }
}

// Exporters may leave out the shape (one dimension of len / itemsize) or
// the strides (C-contiguous) even when asked for them; ctypes does.
Py_ssize_t extent_of(const Py_buffer& view, int dimension) noexcept {
    if (view.shape != nullptr) return view.shape[dimension];
    return view.itemsize == 0 ? 0 : view.len / view.itemsize;
}

IntView int_view_of_buffer(const Py_buffer& view, IntKind kind) noexcept {
    const std::ptrdiff_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    return IntView{static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(extent_of(view, 0)), stride,
                   kind};
}

bool is_float32(const Py_buffer& view) noexcept {
    if (view.format == nullptr || view.itemsize != 4) return false;
    const std::string_view format = view.format;
    return format == "f" || format == "@f" || format == "=f" || format == "<f";
}

std::string shape_text(const Py_buffer& view) {
    std::string text = "(";
    for (int i = 0; i < view.ndim; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(extent_of(view, i));
    }
    if (view.ndim == 1) text += ",";
    return text + ")";
}

// [low, high): the bytes an IntView reads.
std::pair<const std::byte*, const std::byte*> extent(const IntView& ints) noexcept {
    if (ints.size == 0) return {nullptr, nullptr};
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(ints.size - 1) * ints.stride;
    const std::byte* low = ints.base + std::min<std::ptrdiff_t>(0, last);
    const std::byte* high = ints.base + std::max<std::ptrdiff_t>(0, last) +
                            static_cast<std::ptrdiff_t>(int_kind_width(ints.kind));
    return {low, high};
}

// ---- nested sequences ---------------------------------------------------

// Room for more elements in v, growing by at least doubling (reserving each
// sequence's length exactly would copy the whole batch again for every
// sequence); each growth is judged first, since with overcommitted memory an
// unbacked one would end in a kill while it is filled.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more) {
    if (more <= v.capacity() - v.size()) return;
    const u128 needed = u128{v.size()} + more;
    const u128 capacity = std::max({needed, u128{v.capacity()} * 2, u128{64}});
    if (needed > v.max_size() || !batch_memory_allows(static_cast<std::uint64_t>(
                                     std::min(capacity * sizeof(T), u128{UINT64_MAX})))) {
        throw std::bad_alloc();
    }
    v.reserve(static_cast<std::size_t>(std::min(capacity, u128{v.max_size()})));
}

// Ctrl-C is looked for after this many IDs or sequences converted (Python
// code, which looks for it itself, may run between them, or none may).
constexpr std::size_t converted_per_signal_check = std::size_t{1} << 20;

// The IDs of every sequence of a batch, one after the other.
struct BatchIds {
    std::vector<std::uint32_t>& ids;
    std::size_t until_check = converted_per_signal_check;
    void reserve_exact(std::size_t) noexcept {}
    void reserve_hint(std::size_t) noexcept {}
    bool push_back(std::uint32_t id) {
        reserve_more(ids, 1);
        ids.push_back(id);
        if (--until_check != 0) return true;
        until_check = converted_per_signal_check;
        return PyErr_CheckSignals() >= 0;
    }
};

// A one-dimensional integer buffer, read without an object per element.
// Returns nullopt, with no error set, for anything else: that goes the
// general way, which gives the same errors as corvanet_py.
std::optional<bool> append_integer_buffer(PyObject* sequence, std::vector<std::uint32_t>& ids) {
    if (!PyObject_CheckBuffer(sequence)) return std::nullopt;
    BufferView buffer;
    if (!buffer.get(sequence, PyBUF_RECORDS_RO)) {
        PyErr_Clear();
        return std::nullopt;
    }
    const Py_buffer& view = buffer.view();
    const std::optional<IntKind> kind = int_kind_of(view);
    if (view.ndim != 1 || !kind) return std::nullopt;
    const IntView ints = int_view_of_buffer(view, *kind);
    // Each element becomes 4 bytes here, more than a byte-wide buffer holds.
    reserve_more(ids, ints.size);
    bool out_of_range = false;
    const bool converted = run_in_chunks(ints.size, checked_per_chunk, [&](std::size_t first, std::size_t last) noexcept {
        for (std::size_t k = first; k < last; ++k) {
            const i128 value = ints.at(k);
            if (value < 0 || value > i128{UINT32_MAX}) {
                out_of_range = true;
                return false;
            }
            ids.push_back(static_cast<std::uint32_t>(value));
        }
        return true;
    });
    if (out_of_range) PyErr_SetString(PyExc_OverflowError, out_of_range_text);
    return converted;
}

// One inner sequence, by the rules of StaticEmbedding.embed_tokens.
bool append_sequence(PyObject* sequence, std::vector<std::uint32_t>& ids) {
    if (!is_token_sequence(sequence, "a string cannot be converted into a sequence of token IDs")) return false;
    if (const std::optional<bool> done = append_integer_buffer(sequence, ids)) return *done;
    BatchIds batch{ids};
    return append_token_ids(sequence, batch);
}

}  // namespace

// ---- BufferView ---------------------------------------------------------

bool BufferView::get(PyObject* object, int flags) noexcept {
    release();
    if (PyObject_GetBuffer(object, &view_, flags) < 0) return false;
    held_ = true;
    return true;
}

void BufferView::release() noexcept {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

// ---- arguments ----------------------------------------------------------

bool integer_buffer(PyObject* object, const char* name, BufferView& buffer, IntView& ints) noexcept {
    if (!buffer.get(object, PyBUF_RECORDS_RO)) {
        add_processing_note(name);
        return false;
    }
    const Py_buffer& view = buffer.view();
    const std::optional<IntKind> kind = int_kind_of(view);
    if (!kind) {
        PyErr_Format(PyExc_TypeError, "%s must be a buffer of integers, not of format '%s'", name,
                     view.format == nullptr ? "B" : view.format);
        return false;
    }
    if (view.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not %d-dimensional", name, view.ndim);
        return false;
    }
    ints = int_view_of_buffer(view, *kind);
    return true;
}

bool copy_offsets(const IntView& offsets, std::size_t id_count, std::vector<std::uint64_t>& out) {
    if (offsets.size == 0) {
        PyErr_SetString(PyExc_ValueError, "offsets must hold n + 1 entries for n sequences, not none");
        return false;
    }
    if (!batch_memory_allows(std::uint64_t{offsets.size} * sizeof(std::uint64_t))) throw std::bad_alloc();
    out.clear();
    out.reserve(offsets.size);
    // The first entry that breaks a rule, and its value as read.
    std::size_t fault = offsets.size;
    i128 value = 0;
    // Each entry copied is 8 bytes more of memory: smaller chunks.
    const bool copied = run_in_chunks(offsets.size, checked_per_chunk / 4, [&](std::size_t first, std::size_t last) noexcept {
        for (std::size_t i = first; i < last; ++i) {
            const i128 entry = offsets.at(i);
            if ((i == 0 && entry != 0) || (i > 0 && entry < static_cast<i128>(out.back())) ||
                entry > static_cast<i128>(id_count)) {
                fault = i;
                value = entry;
                return false;
            }
            out.push_back(static_cast<std::uint64_t>(entry));
        }
        return true;
    });
    if (fault == offsets.size) {
        if (!copied) return false;  // a signal handler raised
    } else if (fault == 0 && value != 0) {
        raise_with_text(PyExc_ValueError, "offsets must start with 0, not " + decimal(value));
        return false;
    } else if (fault > 0 && value < static_cast<i128>(out[fault - 1])) {
        raise_with_text(PyExc_ValueError, "offsets must not decrease: offsets[" + std::to_string(fault) + "] is " +
                                              decimal(value) + ", below " + std::to_string(out[fault - 1]));
        return false;
    } else {
        raise_with_text(PyExc_ValueError, "offsets[" + std::to_string(fault) + "] is " + decimal(value) +
                                              ", beyond the " + std::to_string(id_count) + " ids");
        return false;
    }
    if (out.back() != id_count) {
        raise_with_text(PyExc_ValueError, "offsets must end with len(ids) = " + std::to_string(id_count) + ", not " +
                                              std::to_string(out.back()));
        return false;
    }
    return true;
}

bool output_buffer(PyObject* object, std::size_t rows, std::uint64_t width, const IntView& ids, BufferView& buffer,
                   float*& data) {
    if (!buffer.get(object, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& view = buffer.view();
    if (!is_float32(view)) {
        PyErr_Format(PyExc_TypeError, "out must be a buffer of float32, not of format '%s'",
                     view.format == nullptr ? "B" : view.format);
        return false;
    }
    if (view.readonly) {
        PyErr_SetString(PyExc_ValueError, "out must be writable, not read-only");
        return false;
    }
    const u128 elements = u128{rows} * width;
    const bool shape_ok =
        (view.ndim == 2 && view.shape != nullptr && static_cast<std::uint64_t>(view.shape[0]) == rows &&
         static_cast<std::uint64_t>(view.shape[1]) == width) ||
        (view.ndim == 1 && static_cast<u128>(extent_of(view, 0)) == elements);
    if (!shape_ok) {
        raise_with_text(PyExc_ValueError, "out must have shape (" + std::to_string(rows) + ", " +
                                              std::to_string(width) + ") or (" +
                                              decimal(static_cast<i128>(elements)) + ",), not " + shape_text(view));
        return false;
    }
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_SetString(PyExc_ValueError, "out must be C-contiguous");
        return false;
    }
    const auto* begin = static_cast<const std::byte*>(view.buf);
    const auto* end = begin + view.len;
    const auto [low, high] = extent(ids);
    if (view.len > 0 && low != nullptr && low < end && begin < high) {
        PyErr_SetString(PyExc_ValueError, "out must not share memory with ids");
        return false;
    }
    data = static_cast<float*>(view.buf);
    return true;
}

void raise_invalid_id(const Table& table, const InvalidId& invalid, std::span<const std::uint64_t> offsets) {
    // The sequence holding the ID: the last one that starts at or before it
    // (empty sequences before it share its start).
    const auto after = std::upper_bound(offsets.begin(), offsets.end() - 1, std::uint64_t{invalid.index});
    const std::size_t sequence = static_cast<std::size_t>(after - offsets.begin()) - 1;
    const std::string where = "sequence " + std::to_string(sequence) + ", position " +
                              std::to_string(invalid.index - offsets[sequence]) + ": token ID " +
                              decimal(invalid.value);
    if (invalid.value < 0 || invalid.value > i128{UINT32_MAX}) {
        raise_with_text(PyExc_OverflowError, where + " is out of range for a 32-bit token ID");
    } else {
        raise_with_text(PyExc_ValueError,
                        where + " has no row: the table has " + std::to_string(table.rows()) + " rows");
    }
}

bool convert_sequences(PyObject* sequences, std::vector<std::uint32_t>& ids, std::vector<std::uint64_t>& offsets) {
    if (!is_token_sequence(sequences, "a string cannot be converted into a sequence of sequences of token IDs")) {
        return false;
    }
    reserve_more(offsets, 1);
    offsets.push_back(0);
    Ref iterator = Ref::steal(PyObject_GetIter(sequences));
    if (!iterator) return false;
    std::size_t until_check = converted_per_signal_check;
    while (Ref sequence = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!append_sequence(sequence.get(), ids)) return false;
        reserve_more(offsets, 1);
        offsets.push_back(ids.size());
        if (--until_check == 0) {
            until_check = converted_per_signal_check;
            if (PyErr_CheckSignals() < 0) return false;
        }
    }
    return !PyErr_Occurred();
}

}  // namespace corvanet::py
