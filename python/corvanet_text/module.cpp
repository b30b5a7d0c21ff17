// python/corvanet_text/module.cpp: the corvanet_text module, the text path's
// native half (corvanet.TextModel uses it): its definition and execution step,
// which adds the WordCache class and check_texts.
#include <Python.h>

#include "python/common/ref.hpp"
#include "python/common/batch_guard.hpp"
#include "python/corvanet_text/word_cache.hpp"

namespace corvanet::py {

namespace {

int text_exec(PyObject* module) noexcept {
    return batch_guard(-1, [&]() -> int {
        // The module's dict keeps the class alive; the class keeps the module
        // alive only as its defining module, which the collector sees.
        Ref type = Ref::steal(make_word_cache_type(module));
        if (!type || PyModule_AddObjectRef(module, "WordCache", type.get()) < 0) return -1;
        Ref all = Ref::steal(Py_BuildValue("[ss]", "WordCache", "check_texts"));
        if (!all) return -1;
        return PyModule_AddObjectRef(module, "__all__", all.get());
    });
}

PyMethodDef module_methods[] = {
    {
        .ml_name = "check_texts",
        .ml_meth = &text_check_texts,
        .ml_flags = METH_O,
        .ml_doc = check_texts_doc,
    },
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&text_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corvanet_text",
    .m_doc = "Texts to token IDs through a shared table of words, for corvanet.TextModel.",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace corvanet::py

PyMODINIT_FUNC PyInit_corvanet_text() noexcept {
    return PyModuleDef_Init(&corvanet::py::module_def);
}
