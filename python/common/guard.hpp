// python/common/guard.hpp: the one boundary around every function CPython calls,
// and the InternalFailure exception class it raises.
#pragma once

#include <Python.h>

#include <source_location>
#include <string_view>

namespace corvanet::py {

// native_runtime.InternalFailure, derived from BaseException. Made on first
// use and kept for the life of the process; the process ends if it cannot
// be made, since no failure could be reported without it.
PyObject* internal_failure_class() noexcept;

// Sets an exception of type with the engine's UTF-8 text as its message (a
// stray byte is replaced, so it cannot hide the failure).
void raise_with_text(PyObject* type, std::string_view text) noexcept;

// Writes a notice with message and place to standard error and sets
// InternalFailure(message) as the current exception (a fixed text stands in
// for an empty message).
void raise_internal_failure(std::string_view message, const std::source_location& where) noexcept;

// For an object the interpreter failed to make (PyList_New and the like):
// reports the interpreter's pending error as unraisable, then sets the
// internal failure "PyObject pointer is null" and returns NULL. It throws
// nothing, so it serves where memory has run out.
PyObject* report_null_object(const std::source_location& where = std::source_location::current()) noexcept;

// Sets the Python exception for the C++ exception being handled; called
// only from inside a catch block.
void translate_current_exception(const std::source_location& entry) noexcept;

// Runs the body of an entry point. The body returns the entry point's
// result with a Python exception set on failure; any C++ exception is
// turned into a Python one here and the error value returned, so nothing
// thrown ever reaches the interpreter.
template <class Result, class Body>
Result guard(Result error_value, Body&& body,
             std::source_location entry = std::source_location::current()) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception(entry);
        return error_value;
    }
}

}  // namespace corvanet::py
