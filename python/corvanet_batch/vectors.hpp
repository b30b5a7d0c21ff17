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

// A new, unfilled result of rows × width floats, its storage in data. The
// caller has judged the size against the memory the process can obtain;
// NULL with MemoryError set when the allocation fails anyway.
Ref new_result(std::size_t rows, std::size_t width, float*& data) noexcept;

// The Vectors class object, made once per process; borrowed, or NULL with
// an exception set.
PyObject* vectors_type() noexcept;

}  // namespace corvanet::py
