// python/common/ref.hpp: Ref, an owned reference to a Python object. It releases
// what it holds when destroyed, so an early return or a C++ exception
// cannot leak a reference.
#pragma once

#include <Python.h>

#include <utility>

namespace corvanet::py {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (NULL allowed, e.g. a failed call).
    static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Gives the reference to the caller, e.g. as a function's result.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace corvanet::py
