// python/common/inputs.hpp: the buffer and sequence arguments of corvanet_batch
// and corvanet_text: integer buffers read in place, the offsets copied and checked, the caller's output
// buffer, nested sequences converted to IDs, and the messages of each.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/int_view.hpp"
#include "engine/table.hpp"

namespace corvanet::py {

// A buffer view held for one call and released on every way out (with the
// interpreter lock held: it is destroyed in the entry point's scope).
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // PyObject_GetBuffer with flags; false with the exporter's error set.
    bool get(PyObject* object, int flags) noexcept;
    void release() noexcept;
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// ids or offsets: a one-dimensional buffer of any integer format, strided or
// not. TypeError for what is no buffer (with the note naming the parameter)
// or holds no integers, ValueError for another number of dimensions.
bool integer_buffer(PyObject* object, const char* name, BufferView& buffer, IntView& ints) noexcept;

// Offsets copied out of the caller's buffer (so another thread cannot change
// them while pooling runs): at least one entry, the first 0, none smaller
// than the one before, the last equal to id_count. ValueError otherwise. A
// long copy runs with the interpreter lock released, in chunks, and Ctrl-C
// stops it.
bool copy_offsets(const IntView& offsets, std::size_t id_count, std::vector<std::uint64_t>& out);

// The caller's out: a writable, C-contiguous binary32 buffer of shape
// (rows, width) or (rows * width,). TypeError for what is no buffer or not
// float32, ValueError for a read-only one, another shape or one that shares
// memory with ids.
bool output_buffer(PyObject* object, std::size_t rows, std::uint64_t width, const IntView& ids,
                   BufferView& buffer, float*& data);

// Sets the error for the first invalid ID, by the value that was found
// invalid: OverflowError when it is no 32-bit ID, ValueError when the table
// has no row for it; both name the sequence (by offsets) and the position in
// it.
void raise_invalid_id(const Table& table, const InvalidId& invalid, std::span<const std::uint64_t> offsets);

// A sequence of sequences of integers, by corvanet_py's conversion rules for
// each inner sequence (a one-dimensional integer buffer such as a numpy
// array is read directly), into flat IDs and n + 1 offsets. Both grow
// geometrically, each growth judged against the memory the process can
// obtain, and Ctrl-C stops a long conversion.
bool convert_sequences(PyObject* sequences, std::vector<std::uint32_t>& ids, std::vector<std::uint64_t>& offsets);

}  // namespace corvanet::py
