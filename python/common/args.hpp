// python/common/args.hpp: argument binding shared by every Python-facing call, the
// conversions of single arguments, and the note that tells which argument a
// failed conversion was processing.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "python/common/ref.hpp"

namespace corvanet::py {

// The parameters of one function: all positional-or-keyword, the first
// `required` of them without a default.
struct Signature {
    const char* display_name;  // e.g. "StaticEmbedding.__new__()"
    std::span<const char* const> names;
    std::size_t required;
};

// Bind a call into slots (names.size() entries, all NULL on entry; an
// unfilled optional parameter stays NULL). The slots borrow from the call's
// arguments. On failure a TypeError is set and false returned. Nothing is
// allocated unless a failure message has to be composed.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    PyObject** slots) noexcept;
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** slots) noexcept;

// Adds "while processing '<name>'" to the pending exception through its
// add_note; if that fails, the exception stays as it was, without the note.
void add_processing_note(const char* name) noexcept;

// TypeError "'<type>' object is not an instance of '<expected>'", or
// "'None' is not an instance of '<expected>'" for None.
void raise_not_instance(PyObject* value, const char* expected) noexcept;

// A str (or subclass) as its UTF-8 text; the view lives as long as value.
bool convert_str(PyObject* value, std::string_view& out) noexcept;
// Exactly a bool, or a numpy boolean through its type's truth-value slot.
bool convert_bool(PyObject* value, bool& out) noexcept;

// The two arguments of a model class's constructor, (model_dir,
// normalize=True), bound and converted. The references keep the argument
// objects alive: the slots borrow from kwargs, a dict that Python code run by
// a conversion (a numpy-like boolean's __bool__) can reach and empty, and
// model_dir's text is read after that code has run. The text lives as long
// as this value.
struct ModelArguments {
    Ref model_dir_object;
    Ref normalize_object;
    std::string_view model_dir;
    bool normalize = true;
};

// display_name is the constructor's, e.g. "StaticEmbedding.__new__()". On
// failure a Python exception is set (a conversion's with its processing
// note) and false returned.
bool bind_model_arguments(const char* display_name, PyObject* args, PyObject* kwargs,
                          ModelArguments& out) noexcept;

}  // namespace corvanet::py
