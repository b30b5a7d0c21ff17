// python/corvanet_batch/memory.hpp: the module's judgement of a request
// against the memory the process can get, with the result blocks kept for
// reuse given back before a refusal; and the module functions that offer it
// to Python.
#pragma once

#include <Python.h>

#include <cstdint>

namespace corvanet::py {

// Whether bytes more can be had now: judged, and if refused, judged again
// once the kept result blocks are unmapped.
bool batch_memory_allows(std::uint64_t bytes) noexcept;

// memory_allows(bytes, /) and obtainable_memory(), METH_O and METH_NOARGS,
// and their docstrings.
PyObject* batch_memory_allows_function(PyObject* module, PyObject* bytes) noexcept;
PyObject* batch_obtainable_memory(PyObject* module, PyObject*) noexcept;
extern const char memory_allows_doc[];
extern const char obtainable_memory_doc[];

}  // namespace corvanet::py
