// python/guard.hpp: the one boundary around every function CPython calls,
// the InternalFailure exception class it raises, and the process-wide
// one-time objects of the module.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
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

// A Python object made once per process and then kept forever. The ready
// value is read first, so the common case takes no lock. The first callers
// wait for the maker on a mutex with the interpreter lock released: making
// the object (PyType_FromSpec, an import) may let other threads run, and one
// of them may be waiting here. The mutex is recursive and the value checked
// again after making, so a maker that re-enters on its own thread neither
// deadlocks nor installs a second object.
class ProcessOnce {
public:
    // make returns a new reference, or NULL with a Python exception set;
    // the result is borrowed (kept by this holder).
    template <class Make>
    PyObject* get(Make&& make) noexcept {
        if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
        return get_slow(make);
    }

private:
    template <class Make>
    PyObject* get_slow(Make& make) noexcept {
        if (!mutex_.try_lock()) {
            Py_BEGIN_ALLOW_THREADS
            mutex_.lock();
            Py_END_ALLOW_THREADS
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_, std::adopt_lock);
        if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
        PyObject* made = make();
        if (made == nullptr) return nullptr;
        if (PyObject* value = value_.load(std::memory_order_acquire)) {
            Py_DECREF(made);
            return value;
        }
        value_.store(made, std::memory_order_release);
        return made;
    }

    std::atomic<PyObject*> value_{nullptr};
    std::recursive_mutex mutex_;
};

}  // namespace corvanet::py
