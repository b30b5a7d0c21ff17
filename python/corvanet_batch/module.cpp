// python/corvanet_batch/module.cpp: the corvanet_batch module: its definition, its
// state (the class objects) and execution step, the BatchEmbedding class,
// construction (which loads the table), the read-only facts and
// deallocation, and the module functions.
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/internal_failure.hpp"
#include "engine/load.hpp"
#include "engine/result_storage.hpp"
#include "engine/weights_file.hpp"
#include "python/common/args.hpp"
#include "python/common/guard.hpp"
#include "python/common/ref.hpp"
#include "python/common/batch_guard.hpp"
#include "python/corvanet_batch/instance.hpp"
#include "python/corvanet_batch/load_error.hpp"
#include "python/corvanet_batch/memory.hpp"
#include "python/corvanet_batch/state.hpp"
#include "python/corvanet_batch/vectors.hpp"

namespace corvanet::py {

namespace {

// ---- construction and deallocation -------------------------------------

// What reading the weights file gave, carried out of the region where the
// interpreter lock is released: the tensor, or why there is none.
struct LoadOutcome {
    std::optional<LoadedTensor> tensor;
    LoadFailure failure;
};

// The whole file is read without the interpreter lock: other threads run
// meanwhile. A bound the file breaks is a fault of the file like any other.
LoadOutcome load_released(const std::string& path) {
    LoadOutcome outcome;
    using Kind = LoadFailure::Kind;
    Py_BEGIN_ALLOW_THREADS
    try {
        auto loaded = load_safetensors_file(path);
        if (loaded) {
            outcome.tensor.emplace(std::move(*loaded));
        } else {
            outcome.failure = {Kind::load_error, loaded.error().display()};
        }
    } catch (const WeightsFileFault& fault) {
        outcome.failure = {Kind::file_fault, fault.cause()};
    } catch (const InternalFailure& failure) {
        outcome.failure = {Kind::other, failure.message()};
    } catch (const std::bad_alloc&) {
        outcome.failure = {Kind::out_of_memory, {}};
    } catch (const std::exception& error) {
        outcome.failure = {Kind::other, error.what()};
    } catch (...) {
        outcome.failure = {Kind::other, "no message"};
    }
    Py_END_ALLOW_THREADS
    return outcome;
}

// Freed results kept for reuse may be what left too little room: given
// back, the file is read once more.
LoadOutcome load_with_room(const std::string& path) {
    LoadOutcome first = load_released(path);
    if (first.tensor || !is_out_of_memory(first.failure) || release_kept_result_storage() == 0) return first;
    return load_released(path);
}

PyObject* BatchEmbedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return batch_guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ModelArguments arguments;
        if (!bind_model_arguments("BatchEmbedding.__new__()", args, kwargs, arguments)) return nullptr;
        const std::string model_dir(arguments.model_dir);

        // The same existence check, and so the same text, as corvanet_py.
        if (auto found = find_weights_file(model_dir); !found) {
            raise_with_text(PyExc_ValueError, found.error().display());
            return nullptr;
        }
        const std::string path = weights_path(model_dir);
        LoadOutcome outcome = load_with_room(path);
        if (!outcome.tensor) {
            raise_load_failure(path, outcome.failure);
            return nullptr;
        }

        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        new (reinterpret_cast<BatchEmbeddingObject*>(self)->model_storage)
            BatchModel(std::move(*outcome.tensor), arguments.normalize);
        return self;
    });
}

// The type's free slot, then the instance's reference to its heap type.
void BatchEmbedding_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    batch_model_of(self).~BatchModel();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* BatchEmbedding_reduce(PyObject* self, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "cannot pickle '%s' object: it holds a loaded table; pickle the model directory "
                 "and create a new BatchEmbedding from it",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---- facts of the table -------------------------------------------------

PyObject* BatchEmbedding_width(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLongLong(batch_model_of(self).table.width());
}

PyObject* BatchEmbedding_rows(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLongLong(batch_model_of(self).table.rows());
}

PyObject* BatchEmbedding_dtype(PyObject* self, void*) noexcept {
    const std::string_view name = data_type_name(batch_model_of(self).table.dtype());
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* BatchEmbedding_normalize(PyObject* self, void*) noexcept {
    return PyBool_FromLong(batch_model_of(self).normalize);
}

PyGetSetDef class_getset[] = {
    {"width", BatchEmbedding_width, nullptr, "Elements per vector: the row width of the table.", nullptr},
    {"rows", BatchEmbedding_rows, nullptr, "Token IDs below this have a row: whole rows in the table's bytes.",
     nullptr},
    {"dtype", BatchEmbedding_dtype, nullptr, "The stored element type, such as \"F16\".", nullptr},
    {"normalize", BatchEmbedding_normalize, nullptr, "Whether vectors are scaled to unit length.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef class_methods[] = {
    {
        .ml_name = "embed_batch",
        .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&BatchEmbedding_embed_batch)),
        .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
        .ml_doc = embed_batch_doc,
    },
    {
        .ml_name = "embed_flat",
        .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&BatchEmbedding_embed_flat)),
        .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
        .ml_doc = embed_flat_doc,
    },
    {
        .ml_name = "__reduce__",
        .ml_meth = &BatchEmbedding_reduce,
        .ml_flags = METH_NOARGS,
        .ml_doc = "Refuses: an instance cannot be pickled.",
    },
    {nullptr, nullptr, 0, nullptr},
};

// ---- the class object ---------------------------------------------------

constexpr const char class_doc[] =
    "BatchEmbedding(model_dir, normalize=True)\n--\n\n"
    "Loads model_dir/model.safetensors now and embeds many sequences of token IDs\n"
    "per call into one float32 buffer, bit for bit as corvanet_py does one by one.";

PyType_Slot class_slots[] = {
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&BatchEmbedding_new)},
    {Py_tp_methods, class_methods},
    {Py_tp_getset, class_getset},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(&BatchEmbedding_dealloc)},
    {0, nullptr},
};

PyType_Spec class_spec = {
    .name = "corvanet_batch.BatchEmbedding",
    .basicsize = static_cast<int>(sizeof(BatchEmbeddingObject)),
    .itemsize = 0,
    // No BASETYPE: not subclassable. IMMUTABLETYPE: its attributes cannot be
    // replaced. No HAVE_GC: an instance refers to no Python object but its
    // type, which the module keeps alive anyway, so it is in no cycle.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = class_slots,
};

// ---- the module ---------------------------------------------------------

BatchState* state_of_module(PyObject* module) noexcept { return static_cast<BatchState*>(PyModule_GetState(module)); }

int batch_exec(PyObject* module) noexcept {
    return batch_guard(-1, [&]() -> int {
        BatchState* state = state_of_module(module);
        state->batch_embedding_type = PyType_FromModuleAndSpec(module, &class_spec, nullptr);
        if (state->batch_embedding_type == nullptr) return -1;
        if (PyModule_AddObjectRef(module, "BatchEmbedding", state->batch_embedding_type) < 0) return -1;
        state->vectors_type = make_vectors_type(module);
        if (state->vectors_type == nullptr) return -1;
        if (PyModule_AddObjectRef(module, "Vectors", state->vectors_type) < 0) return -1;
        if (PyModule_AddStringConstant(module, "__version__", CORVANET_VERSION) < 0) return -1;
        // WordCache and check_texts live in corvanet_text now; the names stay
        // here for code that took them from this module.
        Ref text = Ref::steal(PyImport_ImportModule("corvanet_text"));
        if (!text) return -1;
        for (const char* name : {"WordCache", "check_texts"}) {
            Ref item = Ref::steal(PyObject_GetAttrString(text.get(), name));
            if (!item || PyModule_AddObjectRef(module, name, item.get()) < 0) return -1;
        }
        Ref all = Ref::steal(Py_BuildValue("[ssssss]", "BatchEmbedding", "Vectors", "WordCache", "check_texts", "memory_allows",
                                               "obtainable_memory"));
        if (!all) return -1;
        return PyModule_AddObjectRef(module, "__all__", all.get());
    });
}

PyMethodDef module_methods[] = {
    {
        .ml_name = "memory_allows",
        .ml_meth = &batch_memory_allows_function,
        .ml_flags = METH_O,
        .ml_doc = memory_allows_doc,
    },
    {
        .ml_name = "obtainable_memory",
        .ml_meth = &batch_obtainable_memory,
        .ml_flags = METH_NOARGS,
        .ml_doc = obtainable_memory_doc,
    },
    {nullptr, nullptr, 0, nullptr},
};

// Each class refers to the module (its defining module), and the module's
// state to the classes: the collector sees the cycle through these.
int batch_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    BatchState* state = state_of_module(module);
    Py_VISIT(state->batch_embedding_type);
    Py_VISIT(state->vectors_type);
    return 0;
}

int batch_clear(PyObject* module) noexcept {
    BatchState* state = state_of_module(module);
    Py_CLEAR(state->batch_embedding_type);
    Py_CLEAR(state->vectors_type);
    return 0;
}

void batch_free(void* module) noexcept { (void)batch_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&batch_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corvanet_batch",
    .m_doc = "Bulk embedding with static embedding models: many sequences per call into one float32 buffer.",
    .m_size = sizeof(BatchState),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = &batch_traverse,
    .m_clear = &batch_clear,
    .m_free = &batch_free,
};

}  // namespace

}  // namespace corvanet::py

PyMODINIT_FUNC PyInit_corvanet_batch() noexcept {
    return PyModuleDef_Init(&corvanet::py::module_def);
}
