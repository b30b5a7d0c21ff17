// python/corvanet_batch/state.hpp: the module's state, which holds its class
// objects: each import of the module (each interpreter) has its own, found
// from a class or an instance through the module definition.
#pragma once

#include <Python.h>

namespace corvanet::py {

struct BatchState {
    PyObject* batch_embedding_type;  // strong references, dropped by the module's clear
    PyObject* vectors_type;
};

// The state of the module that made class_object: the class a method was
// defined in (METH_METHOD) or the class being instantiated.
inline BatchState* batch_state_of(PyTypeObject* class_object) noexcept {
    return static_cast<BatchState*>(PyType_GetModuleState(class_object));
}

}  // namespace corvanet::py
