// python/common/token_ids.cpp: one item as a token ID, and the test that a value
// is a sequence to read them from.
#include "python/common/token_ids.hpp"

#include <limits>

#include "python/common/args.hpp"
#include "engine/internal_failure.hpp"
#include "python/common/process_once.hpp"

namespace corvanet::py {

namespace {

ProcessOnce sequence_name_once;

// collections.abc.Sequence's qualified name, for the not-a-sequence message.
const char* sequence_name() {
    PyObject* name = sequence_name_once.get([]() -> PyObject* {
        Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return nullptr;
        Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
        if (!sequence) return nullptr;
        Ref qualname = Ref::steal(PyObject_GetAttrString(sequence.get(), "__qualname__"));
        if (!qualname) return nullptr;
        if (!PyUnicode_Check(qualname.get()) || PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) == nullptr) {
            PyErr_SetString(PyExc_TypeError, "collections.abc.Sequence has no usable __qualname__");
            return nullptr;
        }
        return qualname.release();
    });
    if (name == nullptr) {
        PyErr_Clear();
        throw InternalFailure("could not import collections.abc.Sequence");
    }
    // Kept for the life of the process, and so is its UTF-8 form.
    return PyUnicode_AsUTF8AndSize(name, nullptr);
}

}  // namespace

bool token_id_of(PyObject* item, std::uint32_t& id) noexcept {
    const long value = PyLong_AsLong(item);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, out_of_range_text);
        return false;
    }
    id = static_cast<std::uint32_t>(value);
    return true;
}

bool is_token_sequence(PyObject* value, const char* string_text) {
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, string_text);
        return false;
    }
    if (!PySequence_Check(value)) {
        raise_not_instance(value, sequence_name());
        return false;
    }
    return true;
}

}  // namespace corvanet::py
