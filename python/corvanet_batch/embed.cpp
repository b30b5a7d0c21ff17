// python/corvanet_batch/embed.cpp: BatchEmbedding.embed_batch and embed_flat: the
// arguments checked and viewed with the interpreter lock held, then every
// sequence pooled with it released.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "engine/memory.hpp"
#include "engine/pool.hpp"
#include "engine/table.hpp"
#include "python/common/args.hpp"
#include "python/common/ref.hpp"
#include "python/common/batch_guard.hpp"
#include "python/common/inputs.hpp"
#include "python/corvanet_batch/memory.hpp"
#include "python/corvanet_batch/instance.hpp"
#include "python/common/released.hpp"
#include "python/corvanet_batch/state.hpp"
#include "python/corvanet_batch/vectors.hpp"

namespace corvanet::py {

namespace {

// Where the pooled rows go: the caller's buffer, or a new result whose size
// is first judged against the memory that can be had.
struct Output {
    Ref result;  // empty when writing into the caller's buffer
    float* data = nullptr;
};

// Whether a result of rows × width floats can be had now; MemoryError if not.
bool result_fits(std::size_t rows, std::uint64_t width) {
    const u128 bytes = u128{rows} * width * sizeof(float);
    if (bytes > static_cast<u128>(PY_SSIZE_T_MAX) || !batch_memory_allows(static_cast<std::uint64_t>(bytes))) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

bool make_output(PyTypeObject* defining_class, std::size_t rows, std::uint64_t width, Output& output) {
    if (!result_fits(rows, width)) return false;
    output.result =
        new_result(batch_state_of(defining_class)->vectors_type, rows, static_cast<std::size_t>(width), output.data);
    return static_cast<bool>(output.result);
}

// Work per release of the interpreter lock, in elements added (about a
// tenth of a second). Between chunks the call looks for a pending signal, so
// Ctrl-C can stop a long corpus job (out is then partly written). Taking
// the lock back can wait a switch interval (5 ms) for a busy Python thread,
// so chunks are long enough to keep that wait near 5% at worst.
constexpr u128 elements_per_chunk = u128{1} << 28;

// The end of the chunk of sequences that starts at first.
std::size_t chunk_end(const std::vector<std::uint64_t>& offsets, std::size_t first, std::size_t width) noexcept {
    const std::size_t count = offsets.size() - 1;
    u128 work = 0;
    std::size_t last = first;
    while (last < count && work < elements_per_chunk) {
        // Each sequence also costs its finish, and an empty one its row.
        work += (u128{offsets[last + 1] - offsets[last]} + 1) * (u128{width} + 1);
        ++last;
    }
    return last;
}

bool raise_ids_changed(std::size_t sequence) {
    PyErr_Format(PyExc_ValueError,
                 "ids changed while they were being pooled: sequence %zu now holds a token ID without a row", sequence);
    return false;
}

// Pools one sequence longer than a chunk: its IDs are added a chunk's worth
// at a time, looking for a pending signal in between, then it is finished.
bool pool_long_sequence(const BatchModel& model, const IntView& ids, std::size_t sequence, std::uint64_t begin,
                        std::uint64_t end, float* out, DecodedRows* decoded, std::size_t width) {
    const Table& table = model.table;
    const std::size_t per_chunk = static_cast<std::size_t>(elements_per_chunk / (u128{width} + 1));
    for (std::size_t i = 0; i < width; ++i) out[i] = 0.0f;
    const std::size_t count = static_cast<std::size_t>(end - begin);
    bool changed = false;
    const bool added = run_in_chunks(count, per_chunk, [&](std::size_t first, std::size_t last) noexcept {
        const std::size_t from = static_cast<std::size_t>(begin) + first, to = static_cast<std::size_t>(begin) + last;
        changed = add_sequence(table, ids, from, to, out, decoded, width) != to;
        return !changed;
    });
    if (changed) return raise_ids_changed(sequence);
    if (!added) return false;
    pool::finish(out, width, count, model.normalize);
    return true;
}

// Pools every sequence with the interpreter lock released. Only the table
// (read-only), the caller's buffers (held by views) and this call's own
// memory are touched meanwhile, so other threads may call in at once. Only
// the first width columns of each row are pooled.
bool pool_released(const BatchModel& model, const IntView& ids, const std::vector<std::uint64_t>& offsets,
                   float* out, std::size_t width) {
    const Table& table = model.table;
    std::optional<ScratchRows> scratch;
    if (!table.in_place_format() && ids.size != 0) scratch.emplace(table, width);
    DecodedRows* const decoded = scratch ? &*scratch : nullptr;
    const std::size_t count = offsets.size() - 1;
    for (std::size_t first = 0, last; first < count; first = last) {
        last = chunk_end(offsets, first, width);
        const std::size_t chunk = last - first;
        if (chunk == 1 && offsets[last] - offsets[first] > elements_per_chunk / (u128{width} + 1)) {
            if (!pool_long_sequence(model, ids, first, offsets[first], offsets[last], out + first * width, decoded,
                                    width)) {
                return false;
            }
        } else {
            const std::span<const std::uint64_t> bounds(offsets.data() + first, chunk + 1);
            std::size_t pooled;
            Py_BEGIN_ALLOW_THREADS
            pooled = pool_sequences(table, ids, bounds, model.normalize, out + first * width, decoded, width);
            Py_END_ALLOW_THREADS
            if (pooled != chunk) return raise_ids_changed(first + pooled);
        }
        if (PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

// ids checked in full before anything is written: the first invalid one is
// reported with its sequence and position and the value found there. A
// long check runs with the interpreter lock released, in chunks, and
// Ctrl-C stops it.
bool check_ids(const Table& table, const IntView& ids, const std::vector<std::uint64_t>& offsets) {
    std::optional<InvalidId> invalid;
    const bool valid = run_in_chunks(ids.size, checked_per_chunk, [&](std::size_t first, std::size_t last) noexcept {
        invalid = find_invalid_id(table, ids, first, last);
        return !invalid;
    });
    if (invalid) raise_invalid_id(table, *invalid, offsets);
    return valid;
}

PyObject* finish(Output& output, PyObject* out) {
    if (!output.result) return Py_NewRef(out);
    return output.result.release();
}

// columns: None for the whole row, or 1 to the table's width, the number
// of leading columns pooled (and normalised) per vector.
bool convert_columns(PyObject* value, std::uint64_t width, std::size_t& columns) {
    columns = static_cast<std::size_t>(width);
    if (value == nullptr || value == Py_None) return true;
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "columns must be an int or None, not %s", Py_TYPE(value)->tp_name);
        return false;
    }
    Ref number = Ref::steal(PyNumber_Index(value));
    if (!number) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || n < 1 || static_cast<unsigned long long>(n) > width) {
        Ref text = Ref::steal(PyObject_Str(number.get()));
        if (!text) return false;
        PyErr_Format(PyExc_ValueError, "columns must be from 1 to the table's width, %llu, not %U",
                     static_cast<unsigned long long>(width), text.get());
        return false;
    }
    columns = static_cast<std::size_t>(n);
    return true;
}

// columns is keyword-only: the binder takes every parameter by position
// too, so a call with more positional arguments than the others is refused
// first, in the binder's words.
bool keyword_only_after(const char* display_name, std::size_t positional, std::size_t required, std::size_t nargsf) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (static_cast<std::size_t>(given) <= positional) return true;
    if (positional == required) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd were given", display_name, positional,
                     given);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd were given", display_name,
                     required, positional, given);
    }
    return false;
}

constexpr const char* batch_parameters[] = {"sequences", "columns"};
constexpr Signature batch_signature{
    .display_name = "BatchEmbedding.embed_batch()",
    .names = batch_parameters,
    .required = 1,
};

constexpr const char* flat_parameters[] = {"ids", "offsets", "out", "columns"};
constexpr Signature flat_signature{
    .display_name = "BatchEmbedding.embed_flat()",
    .names = flat_parameters,
    .required = 2,
};

}  // namespace

PyObject* BatchEmbedding_embed_batch(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                                     std::size_t nargsf, PyObject* kwnames) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2] = {};
        if (!keyword_only_after(batch_signature.display_name, 1, 1, nargsf)) return nullptr;
        if (!bind_arguments(batch_signature, args, static_cast<Py_ssize_t>(nargsf), kwnames, slots)) return nullptr;
        PyObject* sequences = slots[0];
        const BatchModel& model = batch_model_of(self);
        std::size_t columns = 0;
        if (!convert_columns(slots[1], model.table.width(), columns)) return nullptr;
        std::vector<std::uint32_t> ids;
        std::vector<std::uint64_t> offsets;
        if (!convert_sequences(sequences, ids, offsets)) {
            add_processing_note("sequences");
            return nullptr;
        }
        const IntView view = int_view_of(ids.data(), ids.size());
        if (!check_ids(model.table, view, offsets)) return nullptr;
        Output output;
        if (!make_output(defining_class, offsets.size() - 1, columns, output)) return nullptr;
        if (!pool_released(model, view, offsets, output.data, columns)) return nullptr;
        return finish(output, nullptr);
    });
}

PyObject* BatchEmbedding_embed_flat(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                                    std::size_t nargsf, PyObject* kwnames) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[4] = {};
        if (!keyword_only_after(flat_signature.display_name, 3, 2, nargsf)) return nullptr;
        if (!bind_arguments(flat_signature, args, static_cast<Py_ssize_t>(nargsf), kwnames, slots)) return nullptr;
        PyObject* out = slots[2] == Py_None ? nullptr : slots[2];
        const BatchModel& model = batch_model_of(self);
        std::size_t columns = 0;
        if (!convert_columns(slots[3], model.table.width(), columns)) return nullptr;

        BufferView ids_buffer;
        BufferView offsets_buffer;
        IntView ids;
        IntView offsets_view;
        if (!integer_buffer(slots[0], "ids", ids_buffer, ids)) return nullptr;
        if (!integer_buffer(slots[1], "offsets", offsets_buffer, offsets_view)) return nullptr;

        // The result's size follows from the number of offsets alone: a
        // result that cannot be had is refused before anything is copied.
        if (out == nullptr && offsets_view.size > 0 && !result_fits(offsets_view.size - 1, columns)) {
            return nullptr;
        }
        std::vector<std::uint64_t> offsets;
        if (!copy_offsets(offsets_view, ids.size, offsets)) {
            add_processing_note("offsets");
            return nullptr;
        }
        offsets_buffer.release();
        const std::size_t rows = offsets.size() - 1;

        BufferView out_buffer;
        Output output;
        if (out != nullptr) {
            if (!output_buffer(out, rows, columns, ids, out_buffer, output.data)) {
                add_processing_note("out");
                return nullptr;
            }
        }
        if (!check_ids(model.table, ids, offsets)) return nullptr;
        if (out == nullptr && !make_output(defining_class, rows, columns, output)) return nullptr;
        if (!pool_released(model, ids, offsets, output.data, columns)) return nullptr;
        return finish(output, out);
    });
}

const char embed_batch_doc[] =
    "embed_batch($self, sequences, *, columns=None)\n--\n\n"
    "Embeds each sequence of token IDs in sequences (a sequence of sequences of\n"
    "integers) and returns the vectors as Vectors, a C-contiguous float32 buffer\n"
    "of shape (len(sequences), width). With columns (1 to width), only the first\n"
    "columns elements of each row are pooled and normalised, and the vectors have\n"
    "that width.";

const char embed_flat_doc[] =
    "embed_flat($self, ids, offsets, out=None, *, columns=None)\n--\n\n"
    "Embeds the sequences ids[offsets[i]:offsets[i + 1]], ids and offsets being\n"
    "one-dimensional integer buffers (offsets: n + 1 entries from 0 to len(ids)).\n"
    "Returns new Vectors of shape (n, width), or fills and returns out, a\n"
    "writable C-contiguous float32 buffer of shape (n, width) or (n * width,).\n"
    "With columns (1 to width), only the first columns elements of each row are\n"
    "pooled and normalised, and width is columns.";

}  // namespace corvanet::py
