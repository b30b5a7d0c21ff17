// python/corvanet_batch/embed.cpp: BatchEmbedding.embed_batch and embed_flat: the
// arguments checked and viewed with the interpreter lock held, then every
// sequence pooled with it released.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "python/common/args.hpp"
#include "python/corvanet_batch/inputs.hpp"
#include "python/corvanet_batch/guard.hpp"
#include "python/corvanet_batch/instance.hpp"
#include "python/corvanet_batch/vectors.hpp"
#include "engine/memory.hpp"
#include "python/common/ref.hpp"
#include "engine/table.hpp"

namespace corvanet::py {

namespace {

__extension__ typedef unsigned __int128 u128;

// Where the pooled rows go: the caller's buffer, or a new result whose size
// is first judged against the memory that can be had.
struct Output {
    Ref result;  // empty when writing into the caller's buffer
    float* data = nullptr;
};

bool make_output(std::size_t rows, std::uint64_t width, Output& output) {
    const u128 bytes = u128{rows} * width * sizeof(float);
    if (bytes > static_cast<u128>(PY_SSIZE_T_MAX) || !memory_allows(static_cast<std::uint64_t>(bytes))) {
        PyErr_NoMemory();
        return false;
    }
    output.result = new_result(rows, static_cast<std::size_t>(width), output.data);
    return static_cast<bool>(output.result);
}

// Work per release of the interpreter lock, in elements added (about a
// tenth of a second). Between chunks the call looks for a pending signal, so
// Ctrl-C can stop a long corpus job (out is then partly written). Taking
// the lock back can wait a switch interval (5 ms) for a busy Python thread,
// so chunks are long enough to keep that wait near 5% at worst.
constexpr u128 elements_per_chunk = u128{1} << 28;

// The end of the chunk of sequences that starts at first.
std::size_t chunk_end(const std::vector<std::uint64_t>& offsets, std::size_t first, std::uint64_t width) noexcept {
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

// Pools every sequence with the interpreter lock released. Only the table
// (read-only), the caller's buffers (held by views) and this call's own
// memory are touched meanwhile, so other threads may call in at once.
bool pool_released(const BatchModel& model, const IntView& ids, const std::vector<std::uint64_t>& offsets,
                   float* out) {
    const Table& table = model.table;
    const std::size_t width = static_cast<std::size_t>(table.width());
    std::unique_ptr<float[]> scratch;
    if (table.dtype() != DataType::F32 && table.dtype() != DataType::F16 && width != 0 && ids.size != 0) {
        // Some ID has a row, so width lies within the tensor bytes; its
        // decoded form may still be 4 times their size (I8, U8, BOOL).
        if (!memory_allows(std::uint64_t{width} * sizeof(float))) throw std::bad_alloc();
        scratch.reset(new float[width]);
    }
    const std::size_t count = offsets.size() - 1;
    for (std::size_t first = 0, last; first < count; first = last) {
        last = chunk_end(offsets, first, table.width());
        const std::size_t chunk = last - first;
        const std::span<const std::uint64_t> bounds(offsets.data() + first, chunk + 1);
        std::size_t pooled;
        Py_BEGIN_ALLOW_THREADS
        pooled = pool_sequences(table, ids, bounds, model.normalize, out + first * width, scratch.get());
        Py_END_ALLOW_THREADS
        if (pooled != chunk) {
            PyErr_Format(PyExc_ValueError,
                         "ids changed while they were being pooled: sequence %zu now holds a token ID without a row",
                         first + pooled);
            return false;
        }
        if (PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

// ids checked in full before anything is written: the first invalid one is
// reported with its sequence and position.
bool check_ids(const Table& table, const IntView& ids, const std::vector<std::uint64_t>& offsets) {
    const std::size_t invalid = find_invalid_id(table, ids);
    if (invalid == ids.size) return true;
    raise_invalid_id(table, ids, offsets, invalid);
    return false;
}

PyObject* finish(Output& output, PyObject* out) {
    if (!output.result) return Py_NewRef(out);
    return output.result.release();
}

constexpr const char* batch_parameters[] = {"sequences"};
constexpr Signature batch_signature{
    .display_name = "BatchEmbedding.embed_batch()",
    .names = batch_parameters,
    .required = 1,
};

constexpr const char* flat_parameters[] = {"ids", "offsets", "out"};
constexpr Signature flat_signature{
    .display_name = "BatchEmbedding.embed_flat()",
    .names = flat_parameters,
    .required = 2,
};

}  // namespace

PyObject* BatchEmbedding_embed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* sequences = nullptr;
        if (!bind_arguments(batch_signature, args, nargsf, kwnames, &sequences)) return nullptr;
        std::vector<std::uint32_t> ids;
        std::vector<std::uint64_t> offsets;
        if (!convert_sequences(sequences, ids, offsets)) {
            add_processing_note("sequences");
            return nullptr;
        }
        const BatchModel& model = batch_model_of(self);
        const IntView view = int_view_of(ids.data(), ids.size());
        if (!check_ids(model.table, view, offsets)) return nullptr;
        Output output;
        if (!make_output(offsets.size() - 1, model.table.width(), output)) return nullptr;
        if (!pool_released(model, view, offsets, output.data)) return nullptr;
        return finish(output, nullptr);
    });
}

PyObject* BatchEmbedding_embed_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[3] = {};
        if (!bind_arguments(flat_signature, args, nargsf, kwnames, slots)) return nullptr;
        PyObject* out = slots[2] == Py_None ? nullptr : slots[2];

        BufferView ids_buffer;
        BufferView offsets_buffer;
        IntView ids;
        IntView offsets_view;
        if (!integer_buffer(slots[0], "ids", ids_buffer, ids)) return nullptr;
        if (!integer_buffer(slots[1], "offsets", offsets_buffer, offsets_view)) return nullptr;

        std::vector<std::uint64_t> offsets;
        if (!copy_offsets(offsets_view, ids.size, offsets)) {
            add_processing_note("offsets");
            return nullptr;
        }
        offsets_buffer.release();
        const BatchModel& model = batch_model_of(self);
        const std::size_t rows = offsets.size() - 1;

        BufferView out_buffer;
        Output output;
        if (out != nullptr) {
            if (!output_buffer(out, rows, model.table.width(), ids, out_buffer, output.data)) {
                add_processing_note("out");
                return nullptr;
            }
        }
        if (!check_ids(model.table, ids, offsets)) return nullptr;
        if (out == nullptr && !make_output(rows, model.table.width(), output)) return nullptr;
        if (!pool_released(model, ids, offsets, output.data)) return nullptr;
        return finish(output, out);
    });
}

const char embed_batch_doc[] =
    "embed_batch($self, sequences)\n--\n\n"
    "Embeds each sequence of token IDs in sequences (a sequence of sequences of\n"
    "integers) and returns the vectors as Vectors, a C-contiguous float32 buffer\n"
    "of shape (len(sequences), width).";

const char embed_flat_doc[] =
    "embed_flat($self, ids, offsets, out=None)\n--\n\n"
    "Embeds the sequences ids[offsets[i]:offsets[i + 1]], ids and offsets being\n"
    "one-dimensional integer buffers (offsets: n + 1 entries from 0 to len(ids)).\n"
    "Returns new Vectors of shape (n, width), or fills and returns out, a\n"
    "writable C-contiguous float32 buffer of shape (n, width) or (n * width,).";

}  // namespace corvanet::py
