// python/common/process_once.hpp: ProcessOnce, a Python object made once per
// process and kept for its life (the class object, InternalFailure, a name
// needed for a message).
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace corvanet::py {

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
