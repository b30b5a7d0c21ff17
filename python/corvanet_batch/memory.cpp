// python/corvanet_batch/memory.cpp: memory_allows and obtainable_memory,
// the memory judgement offered to Python.
#include "python/corvanet_batch/memory.hpp"

#include "engine/memory.hpp"
#include "python/common/batch_guard.hpp"

namespace corvanet::py {

PyObject* batch_memory_allows_function(PyObject*, PyObject* bytes) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        // Subclasses of int pass, so True counts as 1; a float, or an object that only offers
        // __index__, is refused.
        if (!PyLong_Check(bytes)) {
            PyErr_Format(PyExc_TypeError, "bytes must be an int, not %.200s", Py_TYPE(bytes)->tp_name);
            return nullptr;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(bytes, &overflow);
        // -1 alone proves nothing: the int -1 and an overflow return it too, without an exception
        // set.
        if (value == -1 && PyErr_Occurred()) return nullptr;
        // -5 gives overflow 0 and value -5, and -2**70 gives overflow -1: both are refused. 2**70
        // also yields value -1, but with overflow 1, so it must pass on to the next test.
        if (overflow < 0 || (overflow == 0 && value < 0)) {
            PyErr_SetString(PyExc_ValueError, "bytes must not be negative");
            return nullptr;
        }
        // Beyond 2**63 bytes nothing can be had.
        if (overflow > 0) Py_RETURN_FALSE;
        // Declared out here because the macros below open and close a block of their own. Between
        // them the thread has no interpreter lock, so only the plain integer is used.
        bool allowed;
        Py_BEGIN_ALLOW_THREADS
        allowed = batch_memory_allows(static_cast<std::uint64_t>(value));
        Py_END_ALLOW_THREADS
        return PyBool_FromLong(allowed);
    });
}

PyObject* batch_obtainable_memory(PyObject*, PyObject*) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::uint64_t bytes;
        Py_BEGIN_ALLOW_THREADS
        bytes = obtainable_memory_bytes();
        Py_END_ALLOW_THREADS
        return PyLong_FromUnsignedLongLong(bytes);
    });
}

// CPython takes the text before the "--" line as the signature; the slash marks bytes
// positional-only, as METH_O requires.
const char memory_allows_doc[] =
    "memory_allows(bytes, /)\n--\n\n"
    "Whether bytes more can be had now, judged as this module judges its own\n"
    "allocations: against the kernel's available memory, the cgroup limits and\n"
    "the address-space limit. Before saying no, the result blocks kept for\n"
    "reuse are given back and the request is judged again. Requests under\n"
    "64 MiB are allowed without reading anything.";

const char obtainable_memory_doc[] =
    "obtainable_memory()\n--\n\n"
    "Bytes this process can still obtain now: the least of the kernel's\n"
    "available memory, the room under each cgroup limit above it and under\n"
    "the address-space limit.";

}  // namespace corvanet::py
