// python/common/args.cpp: binding positional and keyword arguments to parameters,
// converting them, and the messages of both.
#include "python/common/args.hpp"

#include <new>
#include <string>

#include "python/common/ref.hpp"

namespace corvanet::py {

namespace {

constexpr const char failed_type_name[] = "<failed to extract type name>";

// The index of the parameter called name (a str, or a subclass), or -1.
// The comparison reads the text itself: a subclass's __eq__ is not called.
Py_ssize_t find_parameter(const Signature& signature, PyObject* name) noexcept {
    for (std::size_t i = 0; i < signature.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, signature.names[i]) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool bind_positional(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** slots) noexcept {
    const std::size_t n = signature.names.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    if (given > n) {
        const char* verb = given == 1 ? "was" : "were";
        if (signature.required == n) {
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                         signature.display_name, n, given, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                         signature.display_name, signature.required, n, given, verb);
        }
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    return true;
}

bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value, PyObject** slots) noexcept {
    // A ** mapping reaches tp_new with its keys unchecked (and a C caller's
    // kwnames need not hold str either): a name that is not a str is refused
    // before anything compares or formats it.
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
    }
    const Py_ssize_t index = find_parameter(signature, name);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.display_name, name);
        return false;
    }
    if (slots[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.display_name,
                     signature.names[static_cast<std::size_t>(index)]);
        return false;
    }
    slots[index] = value;
    return true;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
bool raise_missing(const Signature& signature, PyObject** slots) noexcept {
    try {
        std::size_t missing = 0;
        for (std::size_t i = 0; i < signature.required; ++i) missing += slots[i] == nullptr;
        std::string names;
        std::size_t listed = 0;
        for (std::size_t i = 0; i < signature.required; ++i) {
            if (slots[i] != nullptr) continue;
            if (listed > 0) {
                if (missing > 2) names += ',';
                names += listed + 1 == missing ? " and " : " ";
            }
            names += '\'';
            names += signature.names[i];
            names += '\'';
            ++listed;
        }
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s",
                     signature.display_name, missing, missing == 1 ? "" : "s", names.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return false;
}

bool check_required(const Signature& signature, PyObject** slots) noexcept {
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (slots[i] == nullptr) return raise_missing(signature, slots);
    }
    return true;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
    // The interpreter passes a tuple and a dict, but a C caller of tp_new
    // may pass anything; neither is read before its type is known.
    if ((args != nullptr && !PyTuple_Check(args)) || (kwargs != nullptr && !PyDict_Check(kwargs))) {
        PyErr_BadInternalCall();
        return false;
    }
    const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
    if (nargs > 0 && !bind_positional(signature, &PyTuple_GET_ITEM(args, 0), nargs, slots)) return false;
    if (kwargs != nullptr) {
        // A dict iterates in insertion order: the order the caller gave.
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            if (!bind_keyword(signature, name, value, slots)) return false;
        }
    }
    return check_required(signature, slots);
}

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** slots) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr && !PyTuple_Check(kwnames)) {
        PyErr_BadInternalCall();
        return false;
    }
    if (!bind_positional(signature, args, nargs, slots)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) return false;
        }
    }
    return check_required(signature, slots);
}

void add_processing_note(const char* name) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    Ref exception = Ref::steal(raised);
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
        Ref added = Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
        if (!added) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exception.release());
}

void raise_not_instance(PyObject* value, const char* expected) noexcept {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    // The name goes into the message as UTF-8 text; a qualified name that
    // has none (a lone surrogate, say) counts as one that cannot be had.
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
    const char* type_name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
    if (type_name == nullptr) {
        PyErr_Clear();
        type_name = failed_type_name;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name, expected);
}

bool convert_str(PyObject* value, std::string_view& out) noexcept {
    if (!PyUnicode_Check(value)) {
        raise_not_instance(value, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

namespace {

// numpy's boolean scalar type: "numpy.bool_" before numpy 2, "numpy.bool"
// since. Told by name so that numpy need not be imported.
bool is_numpy_bool_type(PyTypeObject* type) noexcept {
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module || !PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        PyErr_Clear();
        return false;
    }
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool convert_bool(PyObject* value, bool& out) noexcept {
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(value);
    if (!is_numpy_bool_type(type)) {
        raise_not_instance(value, "bool");
        return false;
    }
    if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion", type);
        return false;
    }
    const int truth = type->tp_as_number->nb_bool(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool bind_model_arguments(const char* display_name, PyObject* args, PyObject* kwargs,
                          ModelArguments& out) noexcept {
    static constexpr const char* names[] = {"model_dir", "normalize"};
    const Signature signature{.display_name = display_name, .names = names, .required = 1};
    PyObject* slots[2] = {};
    if (!bind_arguments(signature, args, kwargs, slots)) return false;
    out.model_dir_object = Ref::borrow(slots[0]);
    out.normalize_object = Ref::borrow(slots[1]);
    if (!convert_str(slots[0], out.model_dir)) {
        add_processing_note("model_dir");
        return false;
    }
    if (slots[1] != nullptr && !convert_bool(slots[1], out.normalize)) {
        add_processing_note("normalize");
        return false;
    }
    return true;
}

}  // namespace corvanet::py
