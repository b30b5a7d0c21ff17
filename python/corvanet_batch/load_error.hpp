// python/corvanet_batch/load_error.hpp: the exception for a weights file
// that could not be loaded, naming the file and the cause in plain words.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace corvanet::py {

// Why a load failed, carried out of the region where the interpreter lock
// is released.
struct LoadFailure {
    enum class Kind { load_error, file_fault, out_of_memory, other };
    Kind kind = Kind::other;
    std::string text;  // the engine's text (file_fault: its cause)
};

// Whether the load failed for want of memory.
bool is_out_of_memory(const LoadFailure& failure) noexcept;

// Sets ValueError (the file is bad, cut short or cannot be read) or
// MemoryError (it needs more memory than can be had), each starting with
// the file's path; RuntimeError for anything unforeseen.
void raise_load_failure(std::string_view path, const LoadFailure& failure);

}  // namespace corvanet::py
