// python/common/token_ids.hpp: a Python sequence of integers read as token IDs, by
// the rules both modules share: a str is refused, anything PySequence_Check
// accepts is read, and every item goes through PyLong_AsLong and a range
// check to an unsigned 32-bit ID.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "python/common/ref.hpp"

namespace corvanet::py {

inline constexpr const char out_of_range_text[] = "out of range integral type conversion attempted";

// The item as a token ID; false with the interpreter's TypeError or
// OverflowError, or OverflowError out_of_range_text, set.
bool token_id_of(PyObject* item, std::uint32_t& id) noexcept;

// Whether value may be read as a sequence of token IDs: a str (or subclass)
// is refused with TypeError string_text, then whatever PySequence_Check
// refuses with the not-an-instance text naming collections.abc.Sequence.
bool is_token_sequence(PyObject* value, const char* string_text);

// Appends the items of a value that is_token_sequence accepted. An exact
// list or tuple is read by index, which is what its iterator does: a list's
// length is read again at every step, since an item's __index__ may change
// the list, and the item is held meanwhile. Anything else is iterated, with
// the length it reports passed on only as a hint. Ids offers
// reserve_exact(n) (a length its items already occupy), reserve_hint(n) (a
// length a __len__ claims) and push_back(id); on failure a Python error is
// set and false returned, with what was appended left in ids.
template <class Ids>
bool append_token_ids(PyObject* tokens, Ids& ids) {
    std::uint32_t id = 0;
    if (PyList_CheckExact(tokens)) {
        ids.reserve_exact(static_cast<std::size_t>(PyList_GET_SIZE(tokens)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tokens); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(tokens, i));
            if (!token_id_of(item.get(), id)) return false;
            ids.push_back(id);
        }
        return true;
    }
    if (PyTuple_CheckExact(tokens)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(tokens);
        ids.reserve_exact(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!token_id_of(PyTuple_GET_ITEM(tokens, i), id)) return false;
            ids.push_back(id);
        }
        return true;
    }
    const Py_ssize_t size = PyObject_Size(tokens);
    if (size < 0) {
        PyErr_Clear();
    } else {
        ids.reserve_hint(static_cast<std::size_t>(size));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(tokens));
    if (!iterator) return false;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!token_id_of(item.get(), id)) return false;
        ids.push_back(id);
    }
    return !PyErr_Occurred();
}

}  // namespace corvanet::py
