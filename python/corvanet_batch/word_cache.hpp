// python/corvanet_batch/word_cache.hpp: the WordCache class and the
// check_texts function, for the module's execution step.
#pragma once

#include <Python.h>

namespace corvanet::py {

// The WordCache class object, made once per process; borrowed, or NULL
// with an exception set.
PyObject* word_cache_type() noexcept;

// check_texts(texts, /), METH_O, and its docstring.
PyObject* batch_check_texts(PyObject* module, PyObject* texts) noexcept;
extern const char check_texts_doc[];

}  // namespace corvanet::py
