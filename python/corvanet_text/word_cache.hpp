// python/corvanet_text/word_cache.hpp: the WordCache class and the
// check_texts function, for the module's execution step.
#pragma once

#include <Python.h>

namespace corvanet::py {

// A new WordCache class object for module (kept in its state), or NULL with
// an exception set.
PyObject* make_word_cache_type(PyObject* module) noexcept;

// check_texts(texts, /), METH_O, and its docstring.
PyObject* text_check_texts(PyObject* module, PyObject* texts) noexcept;
extern const char check_texts_doc[];

}  // namespace corvanet::py
