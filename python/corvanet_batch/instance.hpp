// python/corvanet_batch/instance.hpp: the memory layout of a BatchEmbedding instance
// (the loaded tensor and the read-only table view over it), shared by the
// constructor, the properties and the embedding methods.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "engine/load.hpp"
#include "engine/table.hpp"

namespace corvanet::py {

// Everything an instance holds; never changed after construction, so calls
// on one instance may run on several threads at once without a lock.
struct BatchModel {
    BatchModel(LoadedTensor loaded, bool normalize_flag)
        : tensor(std::move(loaded)), table(Table::of(tensor)), normalize(normalize_flag) {}
    BatchModel(const BatchModel&) = delete;
    BatchModel& operator=(const BatchModel&) = delete;

    LoadedTensor tensor;
    Table table;  // views tensor's bytes: built after tensor, never moved
    bool normalize;
};

// The interpreter allocates instances as zeroed raw memory; the model is
// placement-new'd into it by the constructor.
struct BatchEmbeddingObject {
    PyObject ob_base;
    alignas(BatchModel) unsigned char model_storage[sizeof(BatchModel)];
};

inline const BatchModel& batch_model_of(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<const BatchModel*>(reinterpret_cast<BatchEmbeddingObject*>(self)->model_storage));
}

// The embedding methods, METH_FASTCALL | METH_KEYWORDS, with their docstrings.
PyObject* BatchEmbedding_embed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept;
PyObject* BatchEmbedding_embed_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) noexcept;
extern const char embed_batch_doc[];
extern const char embed_flat_doc[];

}  // namespace corvanet::py
