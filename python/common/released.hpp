// python/common/released.hpp: long loops over a caller's buffers, run in
// chunks with the interpreter lock released, looking for Ctrl-C between them.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>

namespace corvanet::py {

// Elements per chunk of a loop that only reads and checks integers: about a
// tenth of a second, or less, on one core.
inline constexpr std::size_t checked_per_chunk = std::size_t{1} << 26;

// Runs work(first, last) over consecutive ranges of [0, count), at most
// per_chunk long. Work that fits in one chunk runs as it is; longer work runs
// each chunk with the interpreter lock released (work must then touch
// nothing of Python) and looks for a pending signal after each. Stops at the
// first chunk for which work returns false, returning false; false too,
// with the signal handler's exception set, when a handler raises.
template <class Work>
bool run_in_chunks(std::size_t count, std::size_t per_chunk, Work&& work) {
    if (count <= per_chunk) return work(std::size_t{0}, count);
    for (std::size_t first = 0; first < count;) {
        const std::size_t last = first + std::min(per_chunk, count - first);
        bool done;
        Py_BEGIN_ALLOW_THREADS
        done = work(first, last);
        Py_END_ALLOW_THREADS
        if (!done) return false;
        if (PyErr_CheckSignals() < 0) return false;
        first = last;
    }
    return true;
}

}  // namespace corvanet::py
