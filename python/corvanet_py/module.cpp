// python/corvanet_py/module.cpp: the corvanet_py module: its definition and execution
// step, the StaticEmbedding class object, construction and deallocation.
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "python/common/args.hpp"
#include "python/common/guard.hpp"
#include "python/corvanet_py/instance.hpp"
#include "engine/internal_failure.hpp"
#include "python/common/process_once.hpp"
#include "python/common/ref.hpp"
#include "engine/static_embedding.hpp"

namespace corvanet::py {

namespace {

// ---- construction and deallocation -------------------------------------

PyObject* StaticEmbedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ModelArguments arguments;
        if (!bind_model_arguments("StaticEmbedding.__new__()", args, kwargs, arguments)) return nullptr;

        // The model is built before any Python object exists, so a directory that from_dir refuses
        // becomes a ValueError with nothing to undo.
        auto model = StaticEmbedding::from_dir(std::string(arguments.model_dir), arguments.normalize);
        if (!model) {
            raise_with_text(PyExc_ValueError, model.error().display());
            return nullptr;
        }

        // What object.__new__(type) does; the model object is destroyed
        // with this scope if allocation fails.
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!no_args) return nullptr;
        // The empty tuple matters: object.__new__ raises TypeError when a class with its own
        // tp_new passes it extra arguments, so args and kwargs cannot be forwarded here.
        PyObject* self = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
        if (self == nullptr) return nullptr;
        // Nothing that can fail may come between the allocation and this line:
        // StaticEmbedding_dealloc runs the model's destructor unconditionally, and on an instance
        // released earlier it would destroy an object that was never built.
        new (as_instance(self)->model_storage) StaticEmbedding(std::move(*model));
        // Borrow::claim swaps 0 for the held value, so with any other starting value embed_tokens
        // would raise "Already borrowed".
        as_instance(self)->borrowed = 0;
        return self;
    });
}

// The model lives in raw bytes, so its destructor has to be called by hand. The type is read first
// because self is gone after tp_free, and its reference is dropped last: each instance of a heap
// type owns one.
void StaticEmbedding_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    model_of(self).~StaticEmbedding();
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- the class object ---------------------------------------------------

constexpr const char class_doc[] = "StaticEmbedding(model_dir, normalize=True)\n--\n\n";

PyType_Slot class_slots[] = {
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&StaticEmbedding_new)},
    {Py_tp_methods, StaticEmbedding_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(&StaticEmbedding_dealloc)},
    {0, nullptr},
};

PyType_Spec class_spec = {
    .name = "corvanet_py.StaticEmbedding",
    .basicsize = static_cast<int>(sizeof(StaticEmbeddingObject)),
    .itemsize = 0,
    // No BASETYPE: not subclassable. No HAVE_GC: an instance refers to no
    // Python object, so it cannot be part of a cycle.
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = class_slots,
};

// A failure is reported as a RuntimeError whose __cause__ is the original exception. Fetching the
// cause clears the error indicator, so the new error can be set and fetched in turn.
// PyException_SetCause and PyErr_SetRaisedException each take over the reference they are given,
// so nothing is released here.
PyObject* make_class() noexcept {
    PyObject* type = PyType_FromSpec(&class_spec);
    if (type != nullptr) return type;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class StaticEmbedding");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);
    PyErr_SetRaisedException(error);
    return nullptr;
}

// One class object per process, shared by every import of the module (in
// every interpreter, too: the module keeps no per-interpreter state).
ProcessOnce class_once;

// ---- the module ---------------------------------------------------------

int corvanet_exec(PyObject* module) noexcept {
    return guard(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
            raise_not_instance(module, "module");
            return -1;
        }
        // The class comes first, so if it cannot be made the module's __all__ is still untouched.
        PyObject* cls = class_once.get(make_class);
        if (cls == nullptr) return -1;

        Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
        if (!all) {
            // A fresh module has no __all__, so AttributeError is the expected case and leads to a
            // new list; any other exception fails the import.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            all = Ref::steal(PyList_New(0));
            if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
        } else if (!PyList_Check(all.get())) {
            PyErr_SetString(PyExc_TypeError, "the module's __all__ is not a list");
            return -1;
        }
        Ref name = Ref::steal(PyUnicode_FromString("StaticEmbedding"));
        if (!name) return -1;
        // The module holds this same list, so the appended name shows in its __all__ without
        // setting the attribute again.
        if (PyList_Append(all.get(), name.get()) < 0) {
            // Reports and clears the pending Python exception before the C++ throw leaves the
            // lambda for guard.
            PyErr_WriteUnraisable(nullptr);
            throw InternalFailure("could not append \"StaticEmbedding\" to __all__");
        }
        return PyObject_SetAttr(module, name.get(), cls);
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&corvanet_exec)},
    {0, nullptr},
};

// Multi-phase initialisation requires m_size to be zero or more; -1 would be rejected at import.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corvanet_py",
    .m_doc = "A Python module implemented in C++.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace corvanet::py

PyMODINIT_FUNC PyInit_corvanet_py() noexcept {
    // Hands back the definition, not a finished module: the import system creates the module from
    // it and then runs corvanet_exec.
    return PyModuleDef_Init(&corvanet::py::module_def);
}
