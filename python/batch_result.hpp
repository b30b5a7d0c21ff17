// python/batch_result.hpp: the result of a corvanet_batch call: an owned
// block of rows × width float32, exported through the buffer protocol as a
// C-contiguous 2-D array and handed out as a memoryview of it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ref.hpp"

namespace corvanet::py {

// A new, unfilled result of rows × width floats, its storage in data. The
// caller has judged the size against the memory the process can obtain;
// NULL with MemoryError set when the allocation fails anyway.
Ref new_result(std::size_t rows, std::size_t width, float*& data) noexcept;

// A memoryview of shape (rows, width) and format "f" over a result.
PyObject* result_view(const Ref& result) noexcept;

}  // namespace corvanet::py
