// python/common/batch_guard.hpp: the one boundary around every entry point of
// corvanet_batch and corvanet_text. Unlike corvanet_py's, it raises only
// ordinary Exception subclasses: a bound broken by a weights file is a
// RuntimeError with its text.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "python/common/guard.hpp"
#include "engine/internal_failure.hpp"

namespace corvanet::py {

template <class Result, class Body>
Result batch_guard(Result error_value, Body&& body) noexcept {
    try {
        return body();
    } catch (const InternalFailure& failure) {
        raise_with_text(PyExc_RuntimeError, failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_with_text(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "corvanet_batch: the native code failed without a message");
    }
    return error_value;
}

}  // namespace corvanet::py
