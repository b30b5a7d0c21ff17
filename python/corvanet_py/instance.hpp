// python/corvanet_py/instance.hpp: the memory layout of a StaticEmbedding instance and
// the class's method table, shared by the constructor and the method.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "engine/static_embedding.hpp"

namespace corvanet::py {

// The interpreter allocates instances as zeroed raw memory, so the model
// object lives in storage that the constructor placement-news into, and the
// exclusive-access flag is a plain word used through std::atomic_ref.
struct StaticEmbeddingObject {
    PyObject ob_base;
    alignas(StaticEmbedding) unsigned char model_storage[sizeof(StaticEmbedding)];
    // 0 while free, all bits set while an embed_tokens call holds the instance.
    alignas(std::atomic_ref<std::uintptr_t>::required_alignment) std::uintptr_t borrowed;
};

inline StaticEmbeddingObject* as_instance(PyObject* self) noexcept {
    return reinterpret_cast<StaticEmbeddingObject*>(self);
}

inline StaticEmbedding& model_of(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<StaticEmbedding*>(as_instance(self)->model_storage));
}

// The class's methods (embed_tokens), ending with the sentinel entry.
extern PyMethodDef StaticEmbedding_methods[];

}  // namespace corvanet::py
