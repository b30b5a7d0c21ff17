// python/corvanet_batch/vectors.hpp: Vectors, the result of a corvanet_batch call: an
// owned block of rows × width float32, exported through the buffer protocol
// as a C-contiguous 2-D array (and as plain bytes to consumers that ask for
// no shape, such as array.frombytes and torch.frombuffer).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "python/common/ref.hpp"

namespace corvanet::py {

// A new, unfilled result of rows × width floats of the Vectors class
// vectors_type, its storage in data. The caller has judged the size against
// the memory the process can obtain; NULL with MemoryError set when the
// allocation fails anyway.
Ref new_result(PyObject* vectors_type, std::size_t rows, std::size_t width, float*& data) noexcept;

// The Vectors class of module, a new reference; NULL with an exception set.
PyObject* make_vectors_type(PyObject* module) noexcept;

}  // namespace corvanet::py
