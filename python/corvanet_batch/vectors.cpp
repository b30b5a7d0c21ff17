// python/corvanet_batch/vectors.cpp: the Vectors type (never instantiated from
// Python): owned float storage, the buffer export, the shape and the
// deallocation.
#include "python/corvanet_batch/vectors.hpp"

#include <cstdlib>

#include "python/common/process_once.hpp"

namespace corvanet::py {

namespace {

struct ResultObject {
    PyObject ob_base;
    float* data;  // from malloc
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

ResultObject* as_result(PyObject* self) noexcept { return reinterpret_cast<ResultObject*>(self); }

// Writable: the caller owns the vectors and may scale them in place.
int Result_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    ResultObject* result = as_result(self);
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && result->shape[0] > 1 && result->shape[1] > 1) {
        PyErr_SetString(PyExc_BufferError, "the result is C-contiguous, not Fortran-contiguous");
        view->obj = nullptr;
        return -1;
    }
    const bool with_shape = (flags & PyBUF_ND) == PyBUF_ND;
    view->obj = Py_NewRef(self);
    view->buf = result->data;
    view->len = result->shape[0] * result->shape[1] * static_cast<Py_ssize_t>(sizeof(float));
    view->readonly = 0;
    view->itemsize = with_shape ? static_cast<Py_ssize_t>(sizeof(float)) : 1;
    view->format = (flags & PyBUF_FORMAT) == 0 ? nullptr : const_cast<char*>(with_shape ? "f" : "B");
    // Without a shape the consumer sees plain bytes: one dimension, items of
    // one byte.
    view->ndim = with_shape ? 2 : 1;
    view->shape = with_shape ? result->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? result->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyObject* Result_shape(PyObject* self, void*) noexcept {
    return Py_BuildValue("(nn)", as_result(self)->shape[0], as_result(self)->shape[1]);
}

PyGetSetDef result_getset[] = {
    {"shape", Result_shape, nullptr, "(rows, width): one row per sequence.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void Result_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    std::free(as_result(self)->data);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot result_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&Result_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&Result_dealloc)},
    {Py_tp_getset, result_getset},
    {Py_tp_doc, const_cast<char*>("Embedding vectors, one float32 row per sequence: a C-contiguous 2-D buffer\n"
                                  "for numpy.asarray, memoryview, torch.frombuffer and bytes.")},
    {0, nullptr},
};

PyType_Spec result_spec = {
    .name = "corvanet_batch.Vectors",
    .basicsize = static_cast<int>(sizeof(ResultObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = result_slots,
};

ProcessOnce result_type_once;

}  // namespace

PyObject* vectors_type() noexcept {
    return result_type_once.get([] { return PyType_FromSpec(&result_spec); });
}

Ref new_result(std::size_t rows, std::size_t width, float*& data) noexcept {
    PyObject* type = vectors_type();
    if (type == nullptr) return Ref();
    const std::size_t elements = rows * width;
    // Plain fresh pages, touched once when pooling writes them. Huge pages
    // would halve the cost of the faults in the median, but with the
    // kernel's usual "madvise" defrag setting a large request can stall for
    // seconds in compaction when memory is fragmented (measured: 9.8 s for a
    // 1 GB result on a busy machine). One byte stands in for an empty result.
    float* storage = static_cast<float*>(std::malloc(elements == 0 ? 1 : elements * sizeof(float)));
    if (storage == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    Ref result = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (!result) {
        std::free(storage);
        return Ref();
    }
    ResultObject* object = as_result(result.get());
    object->data = storage;
    object->shape[0] = static_cast<Py_ssize_t>(rows);
    object->shape[1] = static_cast<Py_ssize_t>(width);
    object->strides[0] = static_cast<Py_ssize_t>(width * sizeof(float));
    object->strides[1] = sizeof(float);
    data = storage;
    return result;
}

}  // namespace corvanet::py
