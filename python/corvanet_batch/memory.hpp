// python/corvanet_batch/memory.hpp: the module functions that offer the
// judgement of python/common/memory.hpp to Python.
#pragma once

#include <Python.h>

#include "python/common/memory.hpp"

namespace corvanet::py {

// memory_allows(bytes, /) and obtainable_memory(), METH_O and METH_NOARGS,
// and their docstrings.
PyObject* batch_memory_allows_function(PyObject* module, PyObject* bytes) noexcept;
PyObject* batch_obtainable_memory(PyObject* module, PyObject*) noexcept;
extern const char memory_allows_doc[];
extern const char obtainable_memory_doc[];

}  // namespace corvanet::py
