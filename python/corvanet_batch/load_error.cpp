// python/corvanet_batch/load_error.cpp: load failures worded for people:
// the file's path, then what is wrong with it. corvanet_py keeps the
// engine's own texts; this module says the same in plainer words.
#include "python/corvanet_batch/load_error.hpp"

#include "python/common/guard.hpp"

namespace corvanet::py {

namespace {

// The engine's texts for a weights file it could not use.
constexpr std::string_view json_prefix = "SerDe Error: ";
// These are compared literally with the engine's wording. If a prefix there changes, plain_cause
// falls through to its last return; if the out-of-memory text changes, that failure becomes a
// ValueError instead of a MemoryError.
constexpr std::string_view io_prefix = "IO Error: ";
constexpr std::string_view details_mark = ". Details: ";
constexpr std::string_view no_tensor = "Could not find tensor details for the current safetensors model";
constexpr std::string_view out_of_memory = "IO Error: out of memory. Details: out of memory";

// Returns a predicate without a subject, since the caller puts the path and a space before it.
std::string plain_cause(std::string_view text) {
    if (text.starts_with(json_prefix)) {
        return "is not a valid weights file: its header is not valid JSON (" +
               std::string(text.substr(json_prefix.size())) + ")";
    }
    if (text == no_tensor) {
        return "is not a valid weights file: its header holds no 2-D tensor of a known element type "
               "(F64, F32, F16, BF16, I64, I32, I16, I8, U8 or BOOL)";
    }
    if (text.starts_with(io_prefix)) {
        // Only what follows the first details mark is kept: "IO Error: A. Details: B" gives
        // "cannot be read: B". Without a mark, everything after the prefix is used.
        const auto details = text.find(details_mark);
        const std::string_view why = details == std::string_view::npos ? text.substr(io_prefix.size())
                                                                       : text.substr(details + details_mark.size());
        return "cannot be read: " + std::string(why);
    }
    return "cannot be used: " + std::string(text);
}

}  // namespace

// Memory shortage arrives either as its own kind or as a load_error recognisable only by its whole
// text.
bool is_out_of_memory(const LoadFailure& failure) noexcept {
    return failure.kind == LoadFailure::Kind::out_of_memory ||
           (failure.kind == LoadFailure::Kind::load_error && failure.text == out_of_memory);
}

// Sets a Python exception, so the caller must hold the interpreter lock again.
void raise_load_failure(std::string_view path, const LoadFailure& failure) {
    std::string text(path);
    // Tested before the switch, because plain_cause would word the load_error form as a file that
    // cannot be read.
    if (is_out_of_memory(failure)) {
        raise_with_text(PyExc_MemoryError, text + ": reading it needs more memory than this process can get now");
        return;
    }
    switch (failure.kind) {
        case LoadFailure::Kind::out_of_memory:  // raised above
            break;
        case LoadFailure::Kind::file_fault:
            raise_with_text(PyExc_ValueError, text + " " + failure.text);
            return;
        case LoadFailure::Kind::load_error:
            raise_with_text(PyExc_ValueError, text + " " + plain_cause(failure.text));
            return;
        // Leaves the switch for the RuntimeError below, which keeps the engine's text unchanged.
        case LoadFailure::Kind::other:
            break;
    }
    raise_with_text(PyExc_RuntimeError, text + ": the weights file could not be read: " + failure.text);
}

}  // namespace corvanet::py
